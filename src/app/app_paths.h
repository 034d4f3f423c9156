// Where the application keeps its data and finds its resources on this system, and the
// folders the `asset` scheme may serve.
//
// - The data folder is $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier> when
//   XDG_DATA_HOME is unset, empty or relative (as the XDG base directory rules say); it cannot
//   be determined when HOME is not an absolute path either. The application's local data
//   folder is the same folder on Linux.
// - The resource folder is the folder "resources" beside the executable; models placed in its
//   "models" folder are installed into the data folder at start.
//
// Pure functions of the given environment (tests pass their own); any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_context.h"
#include "platform/webshell/asset_scope.h"

namespace quistal::app {

// Reads one environment variable; null when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

[[nodiscard]] EnvironmentLookup process_environment();

[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_app_data_dir(const EnvironmentLookup& env);

// "resources" beside the running executable.
[[nodiscard]] std::expected<std::filesystem::path, std::string> resolve_resource_dir();

// Where the web view keeps the page's local storage: "webview" in the data folder.
[[nodiscard]] std::filesystem::path website_data_dir(const std::filesystem::path& app_data_dir);

// The scope of the `asset` scheme: the context's entries resolved against the home folder and
// the data folder, minus what the data folder holds that is not an image (the catalogue file
// and its journal files, the models, the vectors, the web view's own storage).
[[nodiscard]] webshell::AssetScope make_asset_scope(const std::vector<ScopeEntry>& entries,
                                                    const std::filesystem::path& home,
                                                    const std::filesystem::path& app_data_dir);

}  // namespace quistal::app
