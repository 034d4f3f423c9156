/*
 * Holds the SQL that creates the catalogue's tables, as two raw string constants, and hands them
 * out paired with their version names. Nothing is executed here: a caller runs the scripts on a
 * connection, in the order given. The references carry no ON DELETE action, so with enforcement
 * on, as `Connection::open` sets it, a parent row such as an asset cannot be deleted while a
 * location, thumbnail or embedding still names it. `index_jobs.asset_id` may be NULL, which lets a
 * library's scan job sit in the same table as jobs that name an asset.
 */
#include "catalog/schema.h"

namespace quistal::db {
namespace {

// Libraries, assets and where they were seen, previews, the model catalogue, embeddings, jobs,
// collections and settings.
constexpr const char* kInitialScript = R"sql(
PRAGMA foreign_keys = ON;

CREATE TABLE IF NOT EXISTS schema_migrations (
  version TEXT PRIMARY KEY,
  applied_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS libraries (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS assets (
  id TEXT PRIMARY KEY,
  file_name TEXT NOT NULL,
  extension TEXT,
  mime_type TEXT,
  file_size INTEGER,
  width INTEGER,
  height INTEGER,
  content_hash TEXT,
  partial_hash TEXT,
  perceptual_hash TEXT,
  created_at_fs TEXT,
  modified_at_fs TEXT,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  status TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS asset_locations (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL,
  library_id TEXT NOT NULL,
  path TEXT NOT NULL,
  is_current INTEGER NOT NULL DEFAULT 1,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  FOREIGN KEY (asset_id) REFERENCES assets(id),
  FOREIGN KEY (library_id) REFERENCES libraries(id)
);

CREATE INDEX IF NOT EXISTS idx_asset_locations_path ON asset_locations(path);
CREATE INDEX IF NOT EXISTS idx_asset_locations_asset_id ON asset_locations(asset_id);

CREATE TABLE IF NOT EXISTS thumbnails (
  asset_id TEXT PRIMARY KEY,
  thumb_path TEXT NOT NULL,
  width INTEGER,
  height INTEGER,
  status TEXT NOT NULL,
  generated_at TEXT,
  error TEXT,
  FOREIGN KEY (asset_id) REFERENCES assets(id)
);

CREATE TABLE IF NOT EXISTS model_providers (
  id TEXT PRIMARY KEY,
  provider_type TEXT NOT NULL,
  display_name TEXT NOT NULL,
  status TEXT NOT NULL,
  config_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS model_profiles (
  id TEXT PRIMARY KEY,
  provider_id TEXT NOT NULL,
  display_name TEXT NOT NULL,
  model_name TEXT NOT NULL,
  model_version TEXT NOT NULL,
  embedding_dim INTEGER,
  modalities TEXT NOT NULL,
  license_summary TEXT,
  is_downloaded INTEGER NOT NULL DEFAULT 0,
  is_builtin INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  config_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (provider_id) REFERENCES model_providers(id)
);

CREATE INDEX IF NOT EXISTS idx_model_profiles_provider ON model_profiles(provider_id);

CREATE TABLE IF NOT EXISTS model_routes (
  scenario TEXT PRIMARY KEY,
  primary_profile_id TEXT NOT NULL,
  fallback_profile_id TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  config_json TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (primary_profile_id) REFERENCES model_profiles(id),
  FOREIGN KEY (fallback_profile_id) REFERENCES model_profiles(id)
);

CREATE TABLE IF NOT EXISTS embeddings (
  id TEXT PRIMARY KEY,
  asset_id TEXT NOT NULL,
  vector_store_id TEXT NOT NULL,
  provider_id TEXT NOT NULL,
  model_profile_id TEXT NOT NULL,
  model_name TEXT NOT NULL,
  model_version TEXT NOT NULL,
  embedding_dim INTEGER NOT NULL,
  modality TEXT NOT NULL,
  runtime_provider TEXT,
  status TEXT NOT NULL,
  created_at TEXT,
  error TEXT,
  FOREIGN KEY (asset_id) REFERENCES assets(id),
  FOREIGN KEY (provider_id) REFERENCES model_providers(id),
  FOREIGN KEY (model_profile_id) REFERENCES model_profiles(id)
);

CREATE INDEX IF NOT EXISTS idx_embeddings_asset_model
  ON embeddings(asset_id, model_profile_id, model_version);

CREATE TABLE IF NOT EXISTS index_jobs (
  id TEXT PRIMARY KEY,
  asset_id TEXT,
  job_type TEXT NOT NULL,
  model_profile_id TEXT,
  priority REAL NOT NULL DEFAULT 0,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  error TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  started_at TEXT,
  finished_at TEXT,
  FOREIGN KEY (asset_id) REFERENCES assets(id),
  FOREIGN KEY (model_profile_id) REFERENCES model_profiles(id)
);

CREATE INDEX IF NOT EXISTS idx_jobs_status_priority
  ON index_jobs(status, priority DESC, created_at ASC);

CREATE TABLE IF NOT EXISTS collections (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS collection_assets (
  id TEXT PRIMARY KEY,
  collection_id TEXT NOT NULL,
  asset_id TEXT NOT NULL,
  note TEXT,
  sort_order INTEGER DEFAULT 0,
  created_at TEXT NOT NULL,
  FOREIGN KEY (collection_id) REFERENCES collections(id),
  FOREIGN KEY (asset_id) REFERENCES assets(id)
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL,
  updated_at TEXT NOT NULL
);

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES ('0001_initial', datetime('now'));
)sql";

// Search and view history, the watcher's event log and recorded problems.
constexpr const char* kOperationalTablesScript = R"sql(
CREATE TABLE IF NOT EXISTS recent_searches (
  id TEXT PRIMARY KEY,
  query_text TEXT,
  search_type TEXT NOT NULL,
  reference_image_path TEXT,
  result_count INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  last_used_at TEXT NOT NULL
);

CREATE INDEX IF NOT EXISTS idx_recent_searches_last_used
  ON recent_searches(last_used_at DESC);

CREATE TABLE IF NOT EXISTS recent_asset_views (
  asset_id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  viewed_at TEXT NOT NULL,
  FOREIGN KEY (asset_id) REFERENCES assets(id)
);

CREATE INDEX IF NOT EXISTS idx_recent_asset_views_viewed
  ON recent_asset_views(viewed_at DESC);

CREATE TABLE IF NOT EXISTS library_watch_events (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL,
  path TEXT NOT NULL,
  event_kind TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at TEXT NOT NULL,
  processed_at TEXT,
  error TEXT,
  FOREIGN KEY (library_id) REFERENCES libraries(id)
);

CREATE INDEX IF NOT EXISTS idx_library_watch_events_status
  ON library_watch_events(status, created_at ASC);

CREATE TABLE IF NOT EXISTS error_items (
  id TEXT PRIMARY KEY,
  library_id TEXT,
  asset_id TEXT,
  path TEXT,
  stage TEXT NOT NULL,
  error_kind TEXT NOT NULL,
  message TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  FOREIGN KEY (library_id) REFERENCES libraries(id),
  FOREIGN KEY (asset_id) REFERENCES assets(id)
);

CREATE INDEX IF NOT EXISTS idx_error_items_status
  ON error_items(status, updated_at DESC);

INSERT OR IGNORE INTO schema_migrations (version, applied_at)
VALUES ('0002_v1_operational_tables', datetime('now'));
)sql";

}  // namespace

// Builds a new vector with its own copies of both scripts on each call, so a caller may keep or
// change the result. Each version name is written twice, as a constant in the header and as a
// literal in the script's closing INSERT; the two must stay equal, or the table records a version
// other than the one answered here. IF NOT EXISTS looks at the name of a table or index and not at
// its columns: a column added to a CREATE TABLE above reaches new catalogues but leaves existing
// ones as they are, so such a change needs a further migration.
std::vector<Migration> migrations() {
  // Script 1 has to come first because it creates `schema_migrations`, into which script 2
  // inserts; on an empty file script 2 alone would create its tables and then fail at that last
  // statement. Neither script opens a transaction, so under `execute_batch`, unless the caller has
  // begun one, each statement commits by itself. A script that stops halfway then leaves its
  // earlier tables but no version row, and running it again passes over what exists and goes on
  // with the rest. When a finished script is repeated, INSERT OR IGNORE keeps the first
  // `applied_at`.
  return {
      {kInitialMigration, kInitialScript},
      {kOperationalTablesMigration, kOperationalTablesScript},
  };
}

}  // namespace quistal::db
