#include "platform/webshell/command_lane.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace quistal::webshell {

// Shared with the thread, so that a thread still running after `stop` gave up waiting never
// touches a lane that is gone.
struct CommandLane::State {
    explicit State(std::string name) : thread_name(std::move(name)) {}

    const std::string thread_name;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    // Started under the lock by the first post, whichever thread posts; joined or detached by
    // `stop` once no post can start it any more.
    std::thread thread;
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

CommandLane::CommandLane(std::string thread_name) : state_(std::make_shared<State>(std::move(thread_name))) {}

CommandLane::~CommandLane() { stop(std::nullopt); }

bool CommandLane::post_to(const std::shared_ptr<State>& state, std::function<void()> job) {
    {
        const std::lock_guard lock(state->mutex);
        if (state->stopping) return false;
        state->jobs.push_back(std::move(job));
        if (!state->thread.joinable()) {
            // A thread that cannot be started throws, as any other failed start in the process
            // ends it. It waits for the lock before it looks at the jobs.
            state->thread = std::thread([state] {
                pthread_setname_np(pthread_self(), state->thread_name.substr(0, 15).c_str());
                serve(state);
            });
        }
    }
    state->changed.notify_all();
    return true;
}

bool CommandLane::stop(std::optional<std::chrono::milliseconds> timeout) {
    std::deque<std::function<void()>> dropped;
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    dropped.swap(state_->jobs);
    state_->changed.notify_all();
    if (!state_->thread.joinable()) return true;
    const auto ended = [&] { return state_->thread_ended; };
    bool done = true;
    if (timeout) {
        done = state_->changed.wait_for(lock, *timeout, ended);
    } else {
        state_->changed.wait(lock, ended);
    }
    // Nothing starts the thread once the lane is stopping, so it is handled outside the lock.
    std::thread thread = std::move(state_->thread);
    lock.unlock();
    if (done) {
        thread.join();
    } else {
        thread.detach();
    }
    return done;
}

}  // namespace quistal::webshell
