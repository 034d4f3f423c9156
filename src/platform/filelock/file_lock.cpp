/*
 * Turns a whole-file flock into an owned object: both ways of acquiring open the file, lock the
 * descriptor and hand it to a FileLock, whose destructor closes it and so drops the lock. Every
 * error text comes from one helper, which takes the errno as an argument so that a later close
 * cannot change it. Notes are written through the locked descriptor but read by path without
 * locking, so a waiting process can read them while the lock is held.
 */
#include "platform/filelock/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

namespace quistal::filelock {

namespace {

std::string failure(std::string_view action, const std::filesystem::path& path, int error_number) {
    return "failed to " + std::string(action) + " " + path.string() + ": " +
           std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<int, std::string> open_lock_file(const std::filesystem::path& path) {
    // There is no O_TRUNC, since opening comes before locking and would wipe the current holder's
    // note. O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return std::unexpected(failure("open", path, errno));
    return fd;
}

// flock with EINTR retried; answers 0 or the errno.
int lock_descriptor(int fd, int operation) {
    while (::flock(fd, operation) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (const int error = lock_descriptor(*fd, LOCK_EX); error != 0) {
        ::close(*fd);
        return std::unexpected(failure("lock", path, error));
    }
    return FileLock(path, *fd);
}

std::expected<FileLock, std::variant<FileLock::Busy, std::string>> FileLock::try_acquire(
    const std::filesystem::path& path) {
    auto fd = open_lock_file(path);
    if (!fd) return std::unexpected(std::move(fd.error()));
    if (const int error = lock_descriptor(*fd, LOCK_EX | LOCK_NB); error != 0) {
        ::close(*fd);
        // With LOCK_NB this errno means another open of the file holds a conflicting lock; any
        // other is a real failure.
        if (error == EWOULDBLOCK) return std::unexpected(Busy{});
        return std::unexpected(failure("lock", path, error));
    }
    return FileLock(path, *fd);
}

// The source is left with -1, so only one object ever closes the descriptor.
FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Without this check a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> FileLock::write_note(const std::string& text) const {
    if (::ftruncate(fd_, 0) != 0) return std::unexpected(failure("write", path_, errno));
    std::size_t written = 0;
    while (written < text.size()) {
        // A short write resumes where it stopped: if 4 of 10 bytes went out, the next call writes
        // 6 at offset 4.
        const ssize_t count = ::pwrite(fd_, text.data() + written, text.size() - written,
                                       static_cast<off_t>(written));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::unexpected(failure("write", path_, count < 0 ? errno : EIO));
        written += static_cast<std::size_t>(count);
    }
    return {};
}

std::string read_note(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace quistal::filelock
