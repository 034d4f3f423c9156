// The command table: the one entry through which the page reaches the native core. A command
// name and a JSON argument payload go in; the JSON text of the command's answer, or an error
// text, comes out. No shell, window or process is involved, so the web-view shell is a thin
// adapter and the commands run headless in tests and in the developer tool.
//
// For each of the 31 commands the table reads the argument keys it names, in order (the first
// failure answers the invalid-args text and nothing runs), then looks up the managed objects the
// command needs, in order, then runs the command's body to completion and answers once. Names
// are compared exactly; an unknown name is not handled, and the caller answers
// `not_found_text`.
//
// A call may also be answered through a reply (the shell's way): then a search whose runner is
// not built yet does not hold up the command thread. Its build goes to `RunnerBuilds`, and once
// the runner is ready the search goes on in a job queued on the command thread behind the calls
// asked meanwhile, which are answered first. So bodies still never overlap, and every answer still
// sees every call answered before it; only such a search is answered after calls asked later.
// Every other call, and a search whose runner is held, answers before `invoke` returns.
//
// Threads: calls are meant to come one at a time from one thread (the shell's command thread, or
// the headless tool's own); the table holds no state of its own. Bodies hand `app` and the managed objects to the threads they start, so
// both must outlive every such thread (for the process, in the application); so must the runner
// builds.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/managed_objects.h"
#include "commands/runner_builds.h"
#include "domain/app_handle.h"
#include "platform/json/json_reader.h"

namespace quistal::commands {

// "Command NAME not found", the name as sent.
[[nodiscard]] std::string not_found_text(std::string_view name);

// The names of the commands, in the table's order.
[[nodiscard]] std::span<const std::string_view> command_names();

using CommandAnswer = std::expected<std::string, std::string>;

// How one call is answered when its answer may come later.
struct CallReply {
    // Takes the call's answer, once, on the command thread.
    std::function<void(CommandAnswer)> answer;
    // Queues a job of the call on the command thread, after the jobs queued before it; called from
    // the build thread. False, and the job dropped, once the command thread takes no more jobs.
    std::function<bool(std::function<void()>)> later;
};

class CommandTable {
public:
    // Without `builds`, a search builds its runner on the calling thread.
    CommandTable(app::AppHandle& app, ManagedObjects& managed, RunnerBuilds* builds = nullptr)
        : app_(app), managed_(managed), builds_(builds) {}

    // The answer of the command `name` to `payload`; none when no command has that name.
    [[nodiscard]] std::optional<CommandAnswer> invoke_handler(std::string_view name, const json::Value& payload) const;

    // The same from JSON text, with `not_found_text` for an unknown name. Text that is not JSON
    // is refused before any argument is read.
    [[nodiscard]] CommandAnswer invoke(std::string_view name, std::string_view payload_json) const;

    // The same answer through `reply`: before this returns, except for a search whose runner must
    // be built first while the table has runner builds (see above).
    void invoke(std::string_view name, std::string_view payload_json, const CallReply& reply) const;

private:
    app::AppHandle& app_;
    ManagedObjects& managed_;
    RunnerBuilds* builds_;
};

}  // namespace quistal::commands
