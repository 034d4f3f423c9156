// The thread on which the shell runs the page's commands: one thread, one job at a time, in the
// order the jobs were posted. So a command that waits (for the catalogue's write turn, a vector
// shard's lock, a shard rewrite) keeps the window's main loop free, while the commands still never
// overlap and answer in the order the page asked.
//
// `stop` ends the lane: jobs not yet begun are dropped, the one in flight is let finish, and jobs
// posted afterwards are dropped too. A job still running when `stop`'s wait runs out keeps only
// the lane's shared state alive; the caller's objects that the job uses must then outlive it.
//
// Threads: `post` from any thread, also from a job of the lane's own (a job that goes on with its
// work later is posted from the thread that waited for what it needed); `stop` and destruction
// from the thread that owns the lane (never from a job). The destructor stops the lane and waits
// for the job in flight, however long it takes, unless an earlier `stop` gave up on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace quistal::webshell {

class CommandLane {
public:
    // `thread_name` labels the thread for debuggers (at most 15 bytes are kept on Linux). The
    // thread starts with the first job.
    explicit CommandLane(std::string thread_name);
    ~CommandLane();
    CommandLane(const CommandLane&) = delete;
    CommandLane& operator=(const CommandLane&) = delete;

    // Queues `job` after those posted before it; false (and `job` dropped) once the lane stopped.
    bool post(std::function<void()> job) { return post_to(state_, std::move(job)); }

    // `post` for a thread that may call it after the lane is gone: it then refuses the job.
    [[nodiscard]] std::function<bool(std::function<void()>)> poster() const {
        return [state = state_](std::function<void()> job) { return post_to(state, std::move(job)); };
    }

    // Drops the jobs not yet begun and waits for the one in flight: at most `timeout`, or for as
    // long as it runs when none is given. Answers whether no job is left running.
    bool stop(std::optional<std::chrono::milliseconds> timeout);

private:
    struct State;
    static bool post_to(const std::shared_ptr<State>& state, std::function<void()> job);
    static void serve(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace quistal::webshell
