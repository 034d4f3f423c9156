#include "platform/webshell/command_lane.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace quistal::webshell {

// Shared with the thread, so that a thread still running after `stop` gave up waiting never
// touches a lane that is gone.
struct CommandLane::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool thread_ended = false;
};

void CommandLane::serve(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
        if (state->stopping) break;
        std::function<void()> job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        job();
        // The job's captures go before the lane can report itself idle.
        job = nullptr;
        lock.lock();
    }
    state->thread_ended = true;
    state->changed.notify_all();
}

CommandLane::CommandLane(std::string thread_name)
    : thread_name_(std::move(thread_name)), state_(std::make_shared<State>()) {}

CommandLane::~CommandLane() { stop(std::nullopt); }

bool CommandLane::post(std::function<void()> job) {
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->stopping) return false;
        state_->jobs.push_back(std::move(job));
    }
    if (!thread_.joinable()) {
        // Only the owner posts before the thread exists (the shell's main thread); a thread that
        // cannot be started throws, as any other failed start in the process ends it.
        thread_ = std::thread([state = state_, name = thread_name_.substr(0, 15)] {
            pthread_setname_np(pthread_self(), name.c_str());
            serve(state);
        });
    }
    state_->changed.notify_all();
    return true;
}

bool CommandLane::stop(std::optional<std::chrono::milliseconds> timeout) {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->changed.notify_all();
    if (!thread_.joinable()) return true;
    const auto ended = [&] { return state_->thread_ended; };
    bool done = true;
    if (timeout) {
        done = state_->changed.wait_for(lock, *timeout, ended);
    } else {
        state_->changed.wait(lock, ended);
    }
    lock.unlock();
    if (done) {
        thread_.join();
    } else {
        thread_.detach();
    }
    return done;
}

}  // namespace quistal::webshell
