// A gate a test closes to stop another thread at a chosen point: `pass` returns at once while
// the gate is open, and waits while it is held until it is released. Used to stop a file
// watcher's thread in its callback, so that the system's event queue fills up.
//
// Threads: any thread may pass; the test thread holds and releases.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quistal::test_support {

class ThreadGate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        released_.wait(lock, [&] { return !held_; });
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard lock(mutex_);
            held_ = false;
        }
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
};

}  // namespace quistal::test_support
