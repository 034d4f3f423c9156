// The reveal commands: show a file or folder in the desktop's file manager.
//
// Nothing is ever opened or executed: the item is shown selected by the file manager, or, when
// no file manager answers, its containing folder is opened (platform/reveal/reveal.h). No shell
// is involved.
//
// A command answers at once: it checks that the item exists, then hands the conversation with
// the file manager (up to its timeout) and the fallback to a thread started through the
// application handle, so the window never waits for the session bus. When neither the file
// manager nor the opener can show the item, that thread writes the reason to standard error as
// "quistal: cannot show ...": the answer has already gone to the page. When that thread cannot
// be started, the command answers "cannot show <path>: failed to spawn thread: <reason>".
//
// Threads: any thread (the command table calls them on the shell's command thread).
#pragma once

#include <expected>
#include <string>

#include "domain/app_handle.h"
#include "domain/records.h"

namespace quistal::commands {

inline constexpr const char* kFileDoesNotExistText = "file does not exist";

// Starts showing `path` when it exists (a symbolic link is followed to see that); "file does not
// exist" for any path whose metadata cannot be read, and nothing is started then; the reason
// when the thread that shows it cannot be started.
[[nodiscard]] std::expected<void, std::string> reveal_path_in_folder(app::AppHandle& app, const std::string& path);

// Reveals any existing path, inside a library or not; answers the path exactly as sent.
[[nodiscard]] std::expected<std::string, std::string> app_reveal_path(app::AppHandle& app, const std::string& path);

// Reveals the current file of a listed image; answers its path, or "asset path not found".
[[nodiscard]] std::expected<std::string, std::string> asset_reveal_in_folder(
    app::AppHandle& app, const std::string& asset_id, const models::DatabaseStatus& database_status);

}  // namespace quistal::commands
