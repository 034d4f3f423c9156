// The thread on which the shell runs the page's commands: one thread, one job at a time, in the
// order the jobs were posted. So a command that waits (for the catalogue's write turn, a vector
// shard's lock, a shard rewrite) keeps the window's main loop free, while the commands still never
// overlap and answer in the order the page asked.
//
// `stop` ends the lane: jobs not yet begun are dropped, the one in flight is let finish, and jobs
// posted afterwards are dropped too. A job still running when `stop`'s wait runs out keeps only
// the lane's shared state alive; the caller's objects that the job uses must then outlive it.
//
// Threads: `post`, `stop` and destruction from the thread that owns the lane (never from a job).
// The destructor stops the lane and waits for the job in flight, however long it takes, unless an
// earlier `stop` gave up on it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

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
    bool post(std::function<void()> job);

    // Drops the jobs not yet begun and waits for the one in flight: at most `timeout`, or for as
    // long as it runs when none is given. Answers whether no job is left running.
    bool stop(std::optional<std::chrono::milliseconds> timeout);

private:
    struct State;
    static void serve(const std::shared_ptr<State>& state);

    std::string thread_name_;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace quistal::webshell
