// An application handle for tests: records every event it is given, in arrival order, and runs
// every spawned piece of work on a real thread that the test can wait for.
//
// Unlike the shell's handle, its threads are not detached: `wait_for_threads` waits until every
// thread started so far (and every thread those start) has finished, and the destructor does the
// same, so no background run outlives the fixture whose data folder it works in.
//
// Threads: any thread may emit and spawn; the query and wait operations are for the test thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../domain/recording_emitter.h"
#include "domain/app_handle.h"

namespace quistal::testing {

class RecordingAppHandle final : public app::AppHandle {
public:
    RecordingAppHandle() = default;
    RecordingAppHandle(const RecordingAppHandle&) = delete;
    RecordingAppHandle& operator=(const RecordingAppHandle&) = delete;

    ~RecordingAppHandle() override {
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return running_ == 0; });
        join_all(lock);
    }

    void emit(const events::BackendEvent& event) noexcept override { events_.emit(event); }

    void spawn_thread(std::string_view name, std::function<void()> work) noexcept override {
        std::lock_guard lock(mutex_);
        start(name, std::move(work));
    }

    // Starts like `spawn_thread`, or answers the refusal set by `refuse_thread_starts`.
    std::expected<void, std::string> try_spawn_thread(std::string_view name,
                                                      std::function<void()> work) noexcept override {
        std::lock_guard lock(mutex_);
        if (refusal_) return std::unexpected(*refusal_);
        start(name, std::move(work));
        return {};
    }

    // From now on `try_spawn_thread` starts nothing and answers `reason`, as a system that has run
    // out of threads would make the shell's handle answer.
    void refuse_thread_starts(std::string reason) {
        std::lock_guard lock(mutex_);
        refusal_ = std::move(reason);
    }

    // Waits until no spawned thread is running; false when `timeout` passes first.
    bool wait_for_threads(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        if (!finished_.wait_for(lock, timeout, [&] { return running_ == 0; })) return false;
        join_all(lock);
        return true;
    }

    // The names given to the threads spawned so far, in spawn order.
    [[nodiscard]] std::vector<std::string> thread_names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }

    [[nodiscard]] const RecordingEmitter& recorder() const { return events_; }
    [[nodiscard]] std::vector<events::BackendEvent> events() const { return events_.events(); }
    template <typename Variant>
    [[nodiscard]] std::vector<Variant> events_of() const {
        return events_.events_of<Variant>();
    }

private:
    // Runs `work` on a thread the handle counts until it ends; called with the lock held.
    void start(std::string_view name, std::function<void()> work) {
        ++running_;
        names_.emplace_back(name);
        threads_.emplace_back([this, work = std::move(work)] {
            work();
            std::lock_guard done(mutex_);
            --running_;
            finished_.notify_all();
        });
    }

    // Joins every finished thread; called with the lock held and no thread running, so the
    // joins return at once (a thread's last step is to count itself out under the lock).
    void join_all(std::unique_lock<std::mutex>& lock) {
        std::vector<std::thread> done = std::move(threads_);
        threads_.clear();
        lock.unlock();
        for (std::thread& thread : done) thread.join();
        lock.lock();
    }

    RecordingEmitter events_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::size_t running_ = 0;
    std::vector<std::thread> threads_;
    std::vector<std::string> names_;
    std::optional<std::string> refusal_;
};

}  // namespace quistal::testing
