#include "commands/reveal_commands.h"

#include <sys/stat.h>

#include <utility>

#include "catalog/listings.h"
#include "platform/reveal/reveal.h"

namespace quistal::commands {

std::expected<void, std::string> reveal_path_in_folder(const std::string& path) {
    // A text with a NUL byte names no file; the system would look at the text before it.
    struct stat metadata {};
    if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &metadata) != 0) {
        return std::unexpected(kFileDoesNotExistText);
    }
    return reveal::show_in_file_manager(path);
}

std::expected<std::string, std::string> app_reveal_path(const std::string& path) {
    if (auto shown = reveal_path_in_folder(path); !shown) return std::unexpected(std::move(shown.error()));
    return path;
}

std::expected<std::string, std::string> asset_reveal_in_folder(const std::string& asset_id,
                                                               const models::DatabaseStatus& database_status) {
    auto path = db::load_asset_path(database_status.sqlite_path, asset_id);
    if (!path) return path;
    if (auto shown = reveal_path_in_folder(*path); !shown) return std::unexpected(std::move(shown.error()));
    return path;
}

}  // namespace quistal::commands
