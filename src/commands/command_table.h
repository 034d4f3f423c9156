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
// Threads: calls are meant to come one at a time from one thread (the shell's command thread, or
// the headless tool's own); the table holds no state of its own. Bodies hand `app` and the managed objects to the threads they start, so
// both must outlive every such thread (for the process, in the application).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "commands/managed_objects.h"
#include "domain/app_handle.h"
#include "platform/json/json_reader.h"

namespace quistal::commands {

// "Command NAME not found", the name as sent.
[[nodiscard]] std::string not_found_text(std::string_view name);

// The names of the commands, in the table's order.
[[nodiscard]] std::span<const std::string_view> command_names();

using CommandAnswer = std::expected<std::string, std::string>;

class CommandTable {
public:
    CommandTable(app::AppHandle& app, ManagedObjects& managed) : app_(app), managed_(managed) {}

    // The answer of the command `name` to `payload`; none when no command has that name.
    [[nodiscard]] std::optional<CommandAnswer> invoke_handler(std::string_view name, const json::Value& payload) const;

    // The same from JSON text, with `not_found_text` for an unknown name. Text that is not JSON
    // is refused before any argument is read.
    [[nodiscard]] CommandAnswer invoke(std::string_view name, std::string_view payload_json) const;

private:
    app::AppHandle& app_;
    ManagedObjects& managed_;
};

}  // namespace quistal::commands
