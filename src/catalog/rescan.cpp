/*
 * Finds the files that disappeared from a library by elimination: the current locations are noted
 * at the start, struck off as the scan confirms them, and whatever remains at the end is retired.
 * The note is tied to the connection, so begin, the scanner's location updates and finalize must
 * all run on the same one. Problems are recorded between begin and finalize, because begin
 * resolves the library's earlier ones.
 */
#include "catalog/rescan.h"

#include "catalog/ids.h"

namespace quistal::db {
namespace {

// The locations current when the rescan began and not yet confirmed. The trigger drops a
// location from it when this connection sets the location current again. (Statements inside a
// trigger may not name a schema, so the table is named bare; it is the only one of that name.)
constexpr const char* kRescanTracking = R"sql(
CREATE TEMP TABLE IF NOT EXISTS rescan_unconfirmed_locations (
  id TEXT PRIMARY KEY,
  library_id TEXT NOT NULL
);
CREATE TEMP TRIGGER IF NOT EXISTS rescan_location_confirmed
AFTER UPDATE ON main.asset_locations WHEN NEW.is_current = 1
BEGIN
  DELETE FROM rescan_unconfirmed_locations WHERE id = NEW.id;
END;
)sql";

}  // namespace

std::expected<void, std::string> begin_library_rescan(Connection& connection,
                                                      std::string_view library_id) {
  // The trigger has to exist before the scanner's first update. It looks only at the new value, so
  // setting a location from 1 to 1 confirms it as well. A newly inserted location does not fire it
  // and need not, as it was never noted.
  if (auto tracking = connection.execute_batch(kRescanTracking); !tracking) return tracking;
  // An earlier rescan that was begun but not finalized can leave rows behind, and their ids would
  // break the primary key in the insert below. Rows of other libraries stay.
  if (auto cleared = connection.execute(
          "DELETE FROM temp.rescan_unconfirmed_locations WHERE library_id = ?1", {library_id});
      !cleared) {
    return std::unexpected(cleared.error());
  }
  if (auto noted = connection.execute(
          "INSERT INTO temp.rescan_unconfirmed_locations (id, library_id) "
          "SELECT id, library_id FROM main.asset_locations "
          "WHERE library_id = ?1 AND is_current = 1",
          {library_id});
      !noted) {
    return std::unexpected(noted.error());
  }
  // Rows already resolved are skipped so that they keep their old updated_at. The attempts count
  // is left alone, so a problem that returns goes on counting from where it was.
  auto resolved = connection.execute(
      "UPDATE error_items SET status = 'resolved', updated_at = datetime('now') "
      "WHERE library_id = ?1 AND stage = ?2 AND status <> 'resolved'",
      {library_id, kScanStage});
  if (!resolved) return std::unexpected(resolved.error());
  return {};
}

std::expected<std::uint64_t, std::string> finalize_library_rescan(Connection& connection,
                                                                  std::string_view library_id) {
  // Also serves a finalize without a begin on this connection: nothing is unconfirmed then.
  if (auto tracking = connection.execute_batch(kRescanTracking); !tracking) {
    return std::unexpected(tracking.error());
  }
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  // This sets is_current to 0, so the trigger's condition does not hold and the note is not
  // changed while the subquery reads it.
  if (auto unseen = connection.execute(
          "UPDATE main.asset_locations SET is_current = 0, last_seen_at = datetime('now') "
          "WHERE is_current = 1 AND id IN (SELECT id FROM temp.rescan_unconfirmed_locations "
          "WHERE library_id = ?1)",
          {library_id});
      !unseen) {
    return std::unexpected(unseen.error());
  }
  // Clearing the note inside the transaction ties it to the flags above: both take effect with the
  // one commit.
  if (auto forgotten = connection.execute(
          "DELETE FROM temp.rescan_unconfirmed_locations WHERE library_id = ?1", {library_id});
      !forgotten) {
    return std::unexpected(forgotten.error());
  }
  // Must follow the update of the flags, since NOT EXISTS reads them. An asset whose file here was
  // not found but which has a current location in another library keeps its status.
  auto missing = connection.execute(
      "UPDATE main.assets SET status = 'missing', last_seen_at = datetime('now') "
      "WHERE id IN (SELECT asset_id FROM main.asset_locations WHERE library_id = ?1) "
      "AND NOT EXISTS (SELECT 1 FROM main.asset_locations cur "
      "WHERE cur.asset_id = assets.id AND cur.is_current = 1) "
      "AND status NOT IN ('deleted', 'removed')",
      {library_id});
  if (!missing) return std::unexpected(missing.error());
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return *missing;
}

std::expected<void, std::string> upsert_error_item(Connection& connection,
                                                   std::string_view library_id,
                                                   std::string_view path,
                                                   std::string_view error_kind,
                                                   std::string_view message) {
  // The id is built from library, path, stage and kind but not from the message, so a changed
  // message updates the same row. A first report stores attempts 1 and the next one makes it 2,
  // while created_at keeps the time of the first.
  auto recorded = connection.execute(
      "INSERT INTO error_items (id, library_id, asset_id, path, stage, error_kind, message, "
      "status, attempts, created_at, updated_at) "
      "VALUES (?1, ?2, NULL, ?3, ?4, ?5, ?6, 'open', 1, datetime('now'), datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET message = excluded.message, status = 'open', "
      "attempts = error_items.attempts + 1, updated_at = datetime('now')",
      {error_id(library_id, "", path, kScanStage, error_kind), library_id, path, kScanStage,
       error_kind, message});
  if (!recorded) return std::unexpected(recorded.error());
  return {};
}

}  // namespace quistal::db
