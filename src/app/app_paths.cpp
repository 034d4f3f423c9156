/*
 * Resolves the data, resource and web view folders and builds the `asset` scheme's scope from
 * them. Environment variables are read through a lookup function, so a caller can substitute its
 * own. Nothing here creates a folder or checks that one exists.
 */
#include "app/app_paths.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include "catalog/initialize.h"

namespace quistal::app {

namespace fs = std::filesystem;

namespace {

// Absolute paths only: a relative XDG_DATA_HOME or HOME is ignored, as the XDG rules say.
std::optional<fs::path> absolute_variable(const EnvironmentLookup& env, const char* name) {
    const char* value = env(name);
    // The null test has to come first; an empty value then fails the slash test, since its first
    // character is the terminator.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

}  // namespace

EnvironmentLookup process_environment() {
    return [](const char* name) { return std::getenv(name); };
}

std::expected<fs::path, std::string> resolve_app_data_dir(const EnvironmentLookup& env) {
    if (auto data_home = absolute_variable(env, "XDG_DATA_HOME")) return *data_home / kIdentifier;
    if (auto home = absolute_variable(env, "HOME")) return *home / ".local" / "share" / kIdentifier;
    return std::unexpected(std::string("neither XDG_DATA_HOME nor HOME names an absolute folder"));
}

std::expected<fs::path, std::string> resolve_resource_dir() {
    std::error_code error;
    // The link names the running binary whatever the working directory or argv[0], so
    // /opt/q/bin/app gives /opt/q/bin/resources.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find the executable: " + error.message());
    return executable.parent_path() / "resources";
}

fs::path website_data_dir(const fs::path& app_data_dir) { return app_data_dir / "webview"; }

webshell::AssetScope make_asset_scope(const std::vector<ScopeEntry>& entries, const fs::path& home,
                                      const fs::path& app_data_dir) {
    std::vector<fs::path> allowed;
    for (const ScopeEntry& entry : entries) {
        // AppData and AppLocalData both resolve to the data folder.
        const fs::path& root = entry.base == ScopeBase::Home ? home : app_data_dir;
        // An empty root means that the folder could not be determined; its entries are dropped.
        if (!root.empty()) allowed.push_back(root);
    }
    std::vector<fs::path> refused;
    if (!app_data_dir.empty()) {
        const std::string catalog = db::kCatalogFileName;
        // These names lie inside an allowed root, so they must be refused one by one. The three
        // suffixes are those of SQLite's journal, write-ahead log and shared-memory files. A new
        // private file in the data folder needs an entry here too.
        for (const std::string& name : {catalog, catalog + "-journal", catalog + "-wal", catalog + "-shm",
                                        std::string(db::kModelsFolderName), std::string(db::kVectorsFolderName)}) {
            refused.push_back(app_data_dir / name);
        }
        refused.push_back(website_data_dir(app_data_dir));
    }
    return webshell::AssetScope::create(allowed, refused);
}

}  // namespace quistal::app
