// A folder tree with more folders than the kernel's inotify event queue holds, for the tests of
// what happens when that many watches are taken, released or recovered at once.
//
// The queue size is read from /proc, never changed. The tree lives in memory (/dev/shm) where
// that is a folder: a disk file system under load can take a minute to delete tens of thousands
// of folders, a memory one a second, and inotify behaves the same on both.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace quistal::test_support {

// fs.inotify.max_queued_events, or 0 when it cannot be read.
inline long inotify_queue_limit() {
    std::ifstream file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    return (file >> limit) ? limit : 0;
}

class LargeTree {
public:
    // Folders beyond the queue size: more than the watcher's thread can read in one buffer (4,096
    // removal events), so that removing every watch of the tree one by one overflows the queue.
    static constexpr int kFoldersBeyondTheQueue = 8'192;

    // Makes `root` (inside a fresh scratch folder) with inotify_queue_limit() plus
    // kFoldersBeyondTheQueue folders spread over 100 top folders.
    LargeTree() {
        std::error_code error;
        const std::filesystem::path memory("/dev/shm");
        const auto base = std::filesystem::is_directory(memory, error) ? memory
                                                                        : std::filesystem::temp_directory_path();
        std::string pattern = (base / "quistal-tree-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        scratch_ = pattern;
        root_ = scratch_ / "tree";
        folders_ = static_cast<int>(inotify_queue_limit()) + kFoldersBeyondTheQueue;
        for (int i = 0; i < folders_; ++i) {
            std::filesystem::create_directories(root_ / ("p" + std::to_string(i % 100)) /
                                                ("s" + std::to_string(i / 100)));
        }
    }
    ~LargeTree() {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }
    LargeTree(const LargeTree&) = delete;
    LargeTree& operator=(const LargeTree&) = delete;

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }
    // A folder beside the root, on the same file system (for moves).
    [[nodiscard]] const std::filesystem::path& scratch() const { return scratch_; }
    // Folders below the root, the 100 top folders not counted.
    [[nodiscard]] int folders() const { return folders_; }

private:
    std::filesystem::path scratch_;
    std::filesystem::path root_;
    int folders_ = 0;
};

}  // namespace quistal::test_support
