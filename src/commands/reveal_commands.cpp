#include "commands/reveal_commands.h"

#include <sys/stat.h>

#include <cstdio>
#include <exception>
#include <utility>

#include "catalog/listings.h"
#include "platform/reveal/reveal.h"

namespace quistal::commands {

std::expected<void, std::string> reveal_path_in_folder(app::AppHandle& app, const std::string& path) {
    // A text with a NUL byte names no file; the system would look at the text before it.
    struct stat metadata {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &metadata) != 0) {
        return std::unexpected(kFileDoesNotExistText);
    }
    // The bus conversation may take up to its timeout: never on the caller's (the command) thread,
    // where the page's next commands would wait for it.
    // Nothing it meets may end the process: a failure is only logged, as the page has already
    // had its answer.
    auto started = app.try_spawn_thread("reveal", [path] {
        try {
            if (auto shown = reveal::show_in_file_manager(path); !shown) {
                std::fprintf(stderr, "quistal: %s\n", shown.error().c_str());
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "quistal: cannot show %s: %s\n", path.c_str(), error.what());
        } catch (...) {
            std::fprintf(stderr, "quistal: cannot show %s\n", path.c_str());
        }
    });
    // A system out of threads is no reason to end the application: the page gets the reason.
    if (!started) return std::unexpected("cannot show " + path + ": " + started.error());
    return {};
}

std::expected<std::string, std::string> app_reveal_path(app::AppHandle& app, const std::string& path) {
    if (auto shown = reveal_path_in_folder(app, path); !shown) return std::unexpected(std::move(shown.error()));
    return path;
}

std::expected<std::string, std::string> asset_reveal_in_folder(app::AppHandle& app, const std::string& asset_id,
                                                               const models::DatabaseStatus& database_status) {
    auto path = db::load_asset_path(database_status.sqlite_path, asset_id);
    if (!path) return path;
    if (auto shown = reveal_path_in_folder(app, *path); !shown) return std::unexpected(std::move(shown.error()));
    return path;
}

}  // namespace quistal::commands
