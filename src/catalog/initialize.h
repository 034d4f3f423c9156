// Lays out the application data folder and brings the catalogue file up to date.
//
// `initialize` runs once at start-up, on the main thread, before anything else touches the
// catalogue: it creates the data folder and its "thumbnails", "models" and "vectors" folders,
// opens (and so creates) "holvenirai.sqlite3", applies the migrations, seeds the model
// catalogue and the default settings, checks that every migration is recorded, and answers the
// paths that every later catalogue user takes from `DatabaseStatus`. Its connection is closed
// before it answers.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/sqlite.h"
#include "domain/app_records.h"

namespace quistal::db {

inline constexpr const char* kCatalogFileName = "holvenirai.sqlite3";
inline constexpr const char* kThumbnailsFolderName = "thumbnails";
inline constexpr const char* kModelsFolderName = "models";
inline constexpr const char* kVectorsFolderName = "vectors";

// A data folder whose path is not valid UTF-8 is refused before anything is created: every
// later connection opens the catalogue by its UTF-8 text, which for such a folder would name
// another, non-existent place.
[[nodiscard]] std::expected<models::DatabaseStatus, std::string> initialize(
    std::filesystem::path app_data_dir);

// The first step of `initialize` on its own, with its errors: refuses a folder whose path is not
// valid UTF-8, then creates the data folder. Start-up takes the data folder's lock between this
// step and the rest, so that no two processes open and migrate one catalogue.
[[nodiscard]] std::expected<void, std::string> prepare_data_folder(
    const std::filesystem::path& app_data_dir);

// The recorded migration versions, in ascending text order.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> load_applied_migrations(
    Connection& connection);

}  // namespace quistal::db
