// The catalogue schema as two ordered migrations.
//
// Each script runs as one batch; every table and index is created "IF NOT EXISTS" and each
// script ends by recording its own version, so script 1 can run on every start without changing
// an existing file. Pure data; any thread may call it.
#pragma once

#include <string>
#include <vector>

namespace quistal::db {

inline constexpr const char* kInitialMigration = "0001_initial";
inline constexpr const char* kOperationalTablesMigration = "0002_v1_operational_tables";

struct Migration {
  std::string version;
  std::string script;
};

// ("0001_initial", script 1), ("0002_v1_operational_tables", script 2), in this order.
[[nodiscard]] std::vector<Migration> migrations();

// Indexes that only speed lookups up and change no result, created after the migrations on
// every start (IF NOT EXISTS), so catalogues made before they existed gain them too. The
// scanner's move detection looks files up by fingerprint, which would otherwise read every
// location of the catalogue for each new file.
//
// The listing walks the assets in its own order and each asset's locations in id order, so a
// page costs the rows before and in it instead of a sort of every listed row. Neither index is
// partial (to the listed statuses, to current locations): the scanner's upserts assign `status`
// and `is_current` for every file a rescan sees, and SQLite then rewrites a partial index's
// entry for each of them, which made an unchanged rescan twice as slow.
inline constexpr const char* kLookupIndexes =
    "CREATE INDEX IF NOT EXISTS idx_assets_partial_hash ON assets(partial_hash);"
    "CREATE INDEX IF NOT EXISTS idx_assets_listing ON assets(first_seen_at DESC, id);"
    "CREATE INDEX IF NOT EXISTS idx_asset_locations_listing ON asset_locations(asset_id, id);";

}  // namespace quistal::db
