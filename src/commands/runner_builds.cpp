#include "commands/runner_builds.h"

#include <exception>
#include <utility>

namespace quistal::commands {

bool RunnerBuilds::request(model_runner::RunnerRequest request, std::function<void(BuiltOrFailed)> ready) {
    return lane_.post([this, request = std::move(request), ready = std::move(ready)] {
        BuiltOrFailed built;
        // Nothing that a build throws may end the thread that serves every search's build; the
        // search answers it as its failure instead.
        try {
            built = cache_.runner_for(request);
        } catch (const std::exception& error) {
            built = std::unexpected(std::string("failed to build the runner: ") + error.what());
        } catch (...) {
            built = std::unexpected(std::string("failed to build the runner: unknown error"));
        }
        ready(std::move(built));
    });
}

}  // namespace quistal::commands
