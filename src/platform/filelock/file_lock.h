// Advisory locks on files, respected by every process that asks for the same lock file: how
// processes that share a folder take turns (flock(2), one lock per open of the file).
//
// - A lock is held while its `FileLock` lives and released when it is destroyed, or when the
//   process ends however it ends, so a crash never leaves a folder locked.
// - The descriptor is close-on-exec: children the process starts never hold the lock.
// - Two `FileLock`s on one file exclude each other even within one process; callers that
//   share a lock between their threads put their own mutex in front of it.
// - The lock file is created when missing and never deleted (deleting it would let two
//   processes lock two different files of the same name).
//
// Threads: any; a `FileLock` belongs to one owner at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>

namespace quistal::filelock {

class FileLock {
public:
    // Waits until the lock on `path` is free, then holds it. Errors: the lock file cannot be
    // opened or created, or the file system refuses locks.
    [[nodiscard]] static std::expected<FileLock, std::string> acquire(const std::filesystem::path& path);

    // Another process holds the lock file at `path`.
    struct Busy {};
    // Holds the lock on `path` when it is free at once; `Busy` when another holder has it;
    // otherwise the error text (as for `acquire`).
    [[nodiscard]] static std::expected<FileLock, std::variant<Busy, std::string>> try_acquire(
        const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Replaces the lock file's content with `text` (who holds it, for the messages of those who
    // find it busy).
    [[nodiscard]] std::expected<void, std::string> write_note(const std::string& text) const;

private:
    FileLock(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}

    std::filesystem::path path_;
    int fd_ = -1;
};

// The content of the lock file at `path`, as its holder noted it; empty when there is none.
[[nodiscard]] std::string read_note(const std::filesystem::path& path);

}  // namespace quistal::filelock
