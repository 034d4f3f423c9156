/*
 * Builds the folder layout and the schema in steps that depend on the ones before: folders, then
 * the SQLite file inside them, then the migration scripts, then the seed rows, and last a check
 * that reads the recorded versions back. The first failing step ends the run and its message goes
 * to the caller. Nothing made by earlier steps is removed; existing folders and recorded
 * migrations are accepted, so a later run passes over them.
 */
#include "catalog/initialize.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "catalog/ids.h"
#include "catalog/schema.h"
#include "catalog/seed.h"

namespace quistal::db {
namespace {

struct DatabasePaths {
  std::filesystem::path app_data_dir;
  std::filesystem::path sqlite_path;
  std::filesystem::path thumbnails_dir;
  std::filesystem::path models_dir;
  std::filesystem::path vector_store_dir;
};

// An existing folder is fine; anything else that stops the folder from existing (a file in the
// way, a missing permission) answers the operating system's message.
std::expected<void, std::string> create_folder(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(error.message());
  return {};
}

// Runs the scripts in the order of migrations(), which has to be such that schema_migrations
// exists before the first lookup. No version is recorded here: a script has to write its own row,
// or initialize reports it as not applied.
std::expected<void, std::string> apply_migrations(Connection& connection) {
  for (const Migration& migration : migrations()) {
    // Script 1 is idempotent and always runs; later scripts run only when not recorded yet.
    if (migration.version != kInitialMigration) {
      auto lookup = connection.prepare("SELECT 1 FROM schema_migrations WHERE version = ?1 LIMIT 1");
      if (!lookup) return std::unexpected(lookup.error());
      if (auto bound = lookup->bind_all({migration.version}); !bound) return bound;
      auto recorded = lookup->step();
      if (!recorded) return std::unexpected(recorded.error());
      if (*recorded) continue;
    }
    if (auto applied = connection.execute_batch(migration.script); !applied) return applied;
  }
  // Runs at every start, after the scripts, so its statements have to accept indexes that already
  // exist.
  return connection.execute_batch(kLookupIndexes);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> load_applied_migrations(
    Connection& connection) {
  auto statement = connection.prepare("SELECT version FROM schema_migrations ORDER BY version");
  if (!statement) return std::unexpected(statement.error());
  std::vector<std::string> versions;
  while (true) {
    // A step has three outcomes: an error, false once the rows are used up, and true with a row to
    // read.
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto version = statement->text(0);
    if (!version) return std::unexpected(version.error());
    versions.push_back(std::move(*version));
  }
  return versions;
}

std::expected<void, std::string> prepare_data_folder(const std::filesystem::path& app_data_dir) {
  if (!exact_path_text(app_data_dir)) {
    return std::unexpected("application data folder is not valid UTF-8: " +
                           path_text_lossy(app_data_dir));
  }
  return create_folder(app_data_dir);
}

std::expected<models::DatabaseStatus, std::string> initialize(std::filesystem::path app_data_dir) {
  // Start-up may have made this call already; repeating it changes nothing, because an existing
  // folder counts as success.
  if (auto prepared = prepare_data_folder(app_data_dir); !prepared) {
    return std::unexpected(prepared.error());
  }
  DatabasePaths paths{
      .app_data_dir = app_data_dir,
      .sqlite_path = app_data_dir / kCatalogFileName,
      .thumbnails_dir = app_data_dir / kThumbnailsFolderName,
      .models_dir = app_data_dir / kModelsFolderName,
      .vector_store_dir = app_data_dir / kVectorsFolderName,
  };

  for (const auto* folder :
       {&paths.app_data_dir, &paths.thumbnails_dir, &paths.models_dir, &paths.vector_store_dir}) {
    if (auto created = create_folder(*folder); !created) return std::unexpected(created.error());
  }

  auto connection = Connection::open(paths.sqlite_path.native());
  if (!connection) return std::unexpected(connection.error());
  if (auto migrated = apply_migrations(*connection); !migrated) {
    return std::unexpected(migrated.error());
  }
  // Seeding comes after the migrations because its rows need the tables that the scripts create.
  if (auto seeded = seed_model_catalog(*connection); !seeded) {
    return std::unexpected(seeded.error());
  }
  auto applied = load_applied_migrations(*connection);
  if (!applied) return std::unexpected(applied.error());
  for (const Migration& migration : migrations()) {
    if (std::ranges::find(*applied, migration.version) == applied->end()) {
      return std::unexpected("migration " + migration.version + " was not applied");
    }
  }

  // The lossy conversion loses nothing here: app_data_dir has passed the UTF-8 check and the names
  // added to it are plain ASCII.
  return models::DatabaseStatus{
      .app_data_dir = path_text_lossy(paths.app_data_dir),
      .sqlite_path = path_text_lossy(paths.sqlite_path),
      .thumbnails_dir = path_text_lossy(paths.thumbnails_dir),
      .models_dir = path_text_lossy(paths.models_dir),
      .vector_store_dir = path_text_lossy(paths.vector_store_dir),
      .applied_migrations = std::move(*applied),
  };
}

}  // namespace quistal::db
