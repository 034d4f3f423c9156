// The system calls and settings behind the inotify watcher, and the texts of its refusals.
#include "platform/fswatch/inotify_system.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>

namespace quistal::fswatch::inotify_system {

namespace fs = std::filesystem;

namespace {

// Most watches removed between two reads of the queue, and the share of the queue they may fill.
constexpr long kMostRemovalsPerChunk = 1024;
constexpr long kQueueShareForRemovals = 4;

}  // namespace

// Without follow, lstat describes a link itself, so a link to a folder gives none. A failed call
// also gives none, whatever the error, so callers cannot tell a vanished folder from an unreadable
// one.
std::optional<Identity> identity_of(const fs::path& path, bool follow) {
    struct stat metadata {};
    const int status = follow ? ::stat(path.c_str(), &metadata) : ::lstat(path.c_str(), &metadata);
    if (status != 0 || !S_ISDIR(metadata.st_mode)) return std::nullopt;
    return Identity{metadata.st_dev, metadata.st_ino};
}

std::string system_text(int error) { return std::strerror(error); }

std::string read_inotify_setting(const char* name) {
    std::ifstream file(std::string("/proc/sys/fs/inotify/") + name);
    std::string value;
    if (!(file >> value)) return "unknown";
    return value;
}

std::size_t removal_chunk() {
    long queue = 0;
    // The setting arrives as text, and "unknown" makes std::stol throw; the fallback of 1024 then
    // goes through the same division and gives 256.
    try {
        queue = std::stol(read_inotify_setting("max_queued_events"));
    } catch (const std::exception&) {
        queue = kMostRemovalsPerChunk;
    }
    // A queue of 16384 gives 4096, cut to 1024; one of 2000 gives 500. A queue below 4 divides to
    // 0, and the lower bound of 1 keeps the chunk from being empty.
    return static_cast<std::size_t>(std::clamp(queue / kQueueShareForRemovals, 1L, kMostRemovalsPerChunk));
}

std::string watch_failure_text(const fs::path& path, const fs::path& root, int error) {
    // inotify_add_watch reports its watch limit as ENOSPC, whose system text would speak of a full
    // disk.
    if (error == ENOSPC) {
        return "cannot watch " + root.string() + ": the system's limit of folder watches is reached " +
               "(fs.inotify.max_user_watches = " + read_inotify_setting("max_user_watches") +
               "); raise it to watch this many folders";
    }
    return "cannot watch " + path.string() + ": " + system_text(error);
}

std::string instance_failure_text(int error) {
    if (error == EMFILE) {
        return "cannot create file watcher: the system's limit of watcher instances is reached "
               "(fs.inotify.max_user_instances)";
    }
    return "cannot create file watcher: " + system_text(error);
}

std::optional<fs::path> reparented(const fs::path& path, const fs::path& from, const fs::path& to) {
    // The four-iterator form stops at the end of the shorter path, so a path shorter than from is
    // a mismatch and not an overrun.
    auto mismatch = std::mismatch(from.begin(), from.end(), path.begin(), path.end());
    if (mismatch.first != from.end()) return std::nullopt;
    fs::path moved = to;
    // Appends what follows the matched part: /a/b/c with from /a/b and to /x gives /x/c, while
    // /a/bc gives none. When path equals from, nothing is appended and the result is to itself.
    for (auto part = mismatch.second; part != path.end(); ++part) moved /= *part;
    return moved;
}

}  // namespace quistal::fswatch::inotify_system
