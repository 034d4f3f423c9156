/*
 * Finds the images that still need a thumbnail and records how the attempts ended. The two halves
 * meet in the `thumbnails` table: an image is a candidate only while it has no row there, and a
 * ready or failed result each leaves one. A failed image is therefore not offered again by this
 * query while its error row stands.
 */
#include "catalog/thumbnail_jobs.h"

#include "catalog/asset_rows.h"
#include "catalog/sqlite.h"
#include "catalog/work_lists.h"

namespace quistal::db {

std::expected<std::vector<ThumbnailCandidate>, std::string> load_thumbnail_candidates(
    const std::string& sqlite_path, std::optional<std::uint64_t> limit) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // DISTINCT compares id, path and time together, so an asset joined to two different paths yields
  // two candidates. The text from `listed_from` must end inside a WHERE clause, because the next
  // piece continues it with AND.
  std::string sql = "SELECT DISTINCT a.id, al.path, a.last_seen_at";
  sql += asset_rows::listed_from();
  sql +=
      " AND NOT EXISTS (SELECT 1 FROM thumbnails any_thumbnail "
      "WHERE any_thumbnail.asset_id = a.id) "
      "ORDER BY a.last_seen_at DESC LIMIT ?1";
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // SQLite reads a negative LIMIT as no limit, so a limit of 2^63 is capped at 2^63 - 1 rather
  // than wrapping.
  if (auto bound = statement->bind_all({saturating_int64(work_list_limit(limit))}); !bound) {
    return std::unexpected(bound.error());
  }
  return read_rows(*statement, [](Statement& row) {
    ColumnReader column(row);
    ThumbnailCandidate candidate{.asset_id = column.text(0), .path = column.text(1)};
    return column.finish(std::move(candidate));
  });
}

std::expected<void, std::string> mark_thumbnail_results(
    const std::string& sqlite_path, const std::vector<ThumbnailReadyUpdate>& ready,
    const std::vector<ThumbnailErrorUpdate>& errors) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // Declared before the statements, so on an early return they are finalized first and then the
  // whole batch rolls back.
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());

  auto upsert_ready = connection->prepare(
      "INSERT INTO thumbnails (asset_id, thumb_path, width, height, status, generated_at, error) "
      "VALUES (?1, ?2, ?3, ?4, 'ready', datetime('now'), NULL) "
      "ON CONFLICT(asset_id) DO UPDATE SET thumb_path = excluded.thumb_path, "
      "width = excluded.width, height = excluded.height, status = 'ready', "
      "generated_at = datetime('now'), error = NULL");
  if (!upsert_ready) return std::unexpected(upsert_ready.error());
  for (const ThumbnailReadyUpdate& update : ready) {
    if (auto bound = upsert_ready->bind_all({update.asset_id, update.thumb_path,
                                             static_cast<std::int64_t>(update.width),
                                             static_cast<std::int64_t>(update.height)});
        !bound) {
      return bound;
    }
    if (auto written = upsert_ready->execute(); !written) {
      return std::unexpected(written.error());
    }
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    upsert_ready->reset();
  }

  // A failure over an existing row keeps the row's file, size and time: only the status and the
  // error text say that the latest attempt failed.
  auto upsert_error = connection->prepare(
      "INSERT INTO thumbnails (asset_id, thumb_path, width, height, status, generated_at, error) "
      "VALUES (?1, '', NULL, NULL, 'error', NULL, ?2) "
      "ON CONFLICT(asset_id) DO UPDATE SET status = 'error', error = excluded.error");
  if (!upsert_error) return std::unexpected(upsert_error.error());
  // Errors are written last: an asset in both lists ends as 'error' but keeps the file and size
  // just stored.
  for (const ThumbnailErrorUpdate& update : errors) {
    if (auto bound = upsert_error->bind_all({update.asset_id, update.error}); !bound) {
      return bound;
    }
    if (auto written = upsert_error->execute(); !written) {
      return std::unexpected(written.error());
    }
    upsert_error->reset();
  }
  return transaction->commit();
}

}  // namespace quistal::db
