// The system's limit of folder watches made small, through the file watcher's add-watch seam,
// so that a test reaches it without changing the machine's settings: once `limit` folders are
// watched, a folder not watched yet is refused as the kernel refuses it at its limit (ENOSPC).
// Raising the limit frees watches; watches given back are not counted back (no test needs it).
// Every call is counted, refused or not.
#pragma once

#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

#include "platform/fswatch/fswatch.h"
#include "platform/fswatch/inotify_system.h"

namespace quistal::test_support {

class SmallWatchLimit {
public:
    explicit SmallWatchLimit(std::size_t limit) : limit_(limit) {}

    void raise_to(std::size_t limit) { limit_ = limit; }
    [[nodiscard]] std::size_t calls() const { return calls_; }

    // The seam for `fswatch::Options::add_watch`; `self` must outlive the watcher.
    static fswatch::AddWatch add_watch(std::shared_ptr<SmallWatchLimit> self) {
        return [self](int fd, const char* path, std::uint32_t mask) { return self->add(fd, path, mask); };
    }

private:
    int add(int fd, const char* path, std::uint32_t mask) {
        ++calls_;
        const auto identity = fswatch::inotify_system::identity_of(path, (mask & IN_DONT_FOLLOW) == 0);
        {
            const std::lock_guard lock(mutex_);
            if (identity && !watched_.contains(*identity)) {
                if (watched_.size() >= limit_) {
                    errno = ENOSPC;
                    return -1;
                }
                watched_.insert(*identity);
            }
        }
        return ::inotify_add_watch(fd, path, mask);
    }

    std::atomic<std::size_t> limit_;
    std::atomic<std::size_t> calls_ = 0;
    std::mutex mutex_;
    std::set<fswatch::inotify_system::Identity> watched_;
};

}  // namespace quistal::test_support
