// The reveal commands: show a file or folder in the desktop's file manager.
//
// Nothing is ever opened or executed: the item is shown selected by the file manager, or, when
// no file manager answers, its containing folder is opened (platform/reveal/reveal.h). No shell
// is involved. Threads: any thread (the command table calls them on the main thread).
#pragma once

#include <expected>
#include <string>

#include "domain/records.h"

namespace quistal::commands {

inline constexpr const char* kFileDoesNotExistText = "file does not exist";

// Shows `path` when it exists (a symbolic link is followed to see that); "file does not exist"
// for any path whose metadata cannot be read, and nothing is started then.
[[nodiscard]] std::expected<void, std::string> reveal_path_in_folder(const std::string& path);

// Reveals any existing path, inside a library or not; answers the path exactly as sent.
[[nodiscard]] std::expected<std::string, std::string> app_reveal_path(const std::string& path);

// Reveals the current file of a listed image; answers its path, or "asset path not found".
[[nodiscard]] std::expected<std::string, std::string> asset_reveal_in_folder(
    const std::string& asset_id, const models::DatabaseStatus& database_status);

}  // namespace quistal::commands
