/*
 * Keeps the queue state of library scans in `index_jobs` through plain SQL, with a short-lived
 * connection per call. Preparing inserts or requeues rows, status updates then change them one at
 * a time, and recovery moves rows left at 'running' back to 'queued'. The operations share nothing
 * in memory: the row id from `scan_job_id` and the job type tie them together.
 */
#include "catalog/scan_jobs.h"

#include "catalog/ids.h"
#include "catalog/sqlite.h"

namespace quistal::db {

std::expected<void, std::string> prepare_scan_jobs(
    const std::string& sqlite_path, const std::vector<models::SourceFolder>& folders) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // Declared after the connection, so an early return destroys it first and it rolls back while
  // the connection is still open.
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  // The conflict part leaves out `created_at` and `attempts`, so a requeued job keeps both.
  auto upsert = connection->prepare(
      "INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, priority, status, "
      "attempts, error, created_at, updated_at, started_at, finished_at) "
      "VALUES (?1, NULL, ?2, NULL, ?3, 'queued', 0, NULL, datetime('now'), datetime('now'), "
      "NULL, NULL) "
      "ON CONFLICT(id) DO UPDATE SET priority = excluded.priority, status = 'queued', "
      "error = NULL, updated_at = datetime('now'), started_at = NULL, finished_at = NULL");
  if (!upsert) return std::unexpected(upsert.error());
  for (std::size_t position = 0; position < folders.size(); ++position) {
    const models::SourceFolder& folder = folders[position];
    if (!folder.selected) continue;
    // With folders A (selected), B (unselected) and C (selected), two rows are written, with
    // priorities 0 and 2.
    if (auto bound = upsert->bind_all(
            {scan_job_id(folder.id), kScanJobType, static_cast<double>(position)});
        !bound) {
      return bound;
    }
    if (auto written = upsert->execute(); !written) return std::unexpected(written.error());
    // SQLite refuses to bind to a statement that was stepped and not reset, so without this the
    // second selected folder would fail.
    upsert->reset();
  }
  return transaction->commit();
}

std::expected<void, std::string> update_scan_job_status(const std::string& sqlite_path,
                                                        std::string_view library_id,
                                                        std::string_view status,
                                                        const std::optional<std::string>& error,
                                                        bool mark_started, bool mark_finished) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // `error` is assigned on every call, so an earlier message does not outlive the next update,
  // while a false flag leaves its time untouched.
  auto updated = connection->execute(
      "UPDATE index_jobs SET status = ?2, error = ?3, updated_at = datetime('now'), "
      "started_at = CASE WHEN ?4 = 1 THEN COALESCE(started_at, datetime('now')) "
      "ELSE started_at END, "
      "finished_at = CASE WHEN ?5 = 1 THEN datetime('now') ELSE finished_at END "
      "WHERE id = ?1 AND job_type = ?6",
      {scan_job_id(library_id), status, error, mark_started ? 1 : 0, mark_finished ? 1 : 0,
       kScanJobType});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

std::expected<std::uint64_t, std::string> recover_interrupted_scan_jobs(
    const std::string& sqlite_path) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // Clearing `started_at` matters to `update_scan_job_status`, whose COALESCE would otherwise keep
  // the start of the interrupted run.
  return connection->execute(
      "UPDATE index_jobs SET status = 'queued', started_at = NULL, updated_at = datetime('now') "
      "WHERE job_type = ?1 AND status = 'running'",
      {kScanJobType});
}

}  // namespace quistal::db
