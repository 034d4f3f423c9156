// The thread on which searches get a runner that is not built yet, so that the command thread
// serves the page's other calls meanwhile: loading a real text encoder takes seconds.
//
// Requests are served one at a time, in the order asked. A search asked while the runner it needs
// is being built (by an earlier request or an embedding run) waits for that build instead of
// starting another, so two searches during one build build once, and the second is answered after
// the first. The thread starts with the first request; nothing is built ahead, so a session that
// never searches by meaning never holds a text encoder for it.
//
// Ownership: the driver that makes it stops it at exit, after the command thread: the requests not
// yet begun are dropped (their searches will not be answered, the window being gone) and the build
// in flight, which cannot be interrupted, is waited for, so that no build is inside the ONNX
// runtime while the process tears it down. The cache must outlive the object.
//
// Threads: `request` from any thread (the command thread); `stop` and destruction from the owner's.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "embedding/runner_cache.h"
#include "platform/webshell/command_lane.h"

namespace quistal::commands {

// What a request answers: the runner cache's answer, or the text of what the build threw.
using BuiltOrFailed = std::expected<model_runner::SharedRunner, std::string>;

class RunnerBuilds {
public:
    explicit RunnerBuilds(model_runner::RunnerCache& cache = model_runner::RunnerCache::process_wide())
        : cache_(cache) {}

    [[nodiscard]] model_runner::RunnerCache& cache() const { return cache_; }

    // On the build thread: `ready` is called with what `cache().runner_for(request)` answers.
    // False, and `ready` dropped, once stopped.
    bool request(model_runner::RunnerRequest request, std::function<void(BuiltOrFailed)> ready);

    // Drops the requests not yet begun and waits for the one in flight: at most `timeout`, or for
    // as long as it takes when none is given. Answers whether none is left running.
    bool stop(std::optional<std::chrono::milliseconds> timeout) { return lane_.stop(timeout); }

private:
    model_runner::RunnerCache& cache_;
    webshell::CommandLane lane_{"runner-builds"};
};

}  // namespace quistal::commands
