/*
 * Gathers the problem list with a single SQL statement, a UNION ALL over open error items, two
 * groups of embedding jobs and failed thumbnails, so that the ordering and the row limit apply to
 * the merged result. The loader brings the limit into range, opens a connection, prepares and
 * binds the statement, and has each row turned into a record. The column order of the SQL text and
 * the indexes used by the row reader must change together.
 */
#include "catalog/error_list.h"

#include <algorithm>

#include "catalog/asset_rows.h"
#include "catalog/embedding_jobs.h"
#include "catalog/sqlite.h"

namespace quistal::db {
namespace {

// Columns of every source, in this order: id, library id, asset id, path, stage, error kind,
// message, status, attempts, updated at. ?1 is the attempt limit, ?2..?4 the default messages,
// ?5 the number of entries.
std::string error_list_sql() {
  // The shared joins supply the location alias `al` that the branches select from, and they end
  // inside a condition, which is why each branch carries on with AND. A branch must therefore name
  // its asset table `a` before appending them.
  const std::string listed(asset_rows::kListedJoins);
  std::string sql =
      "SELECT id, library_id, asset_id, path, stage, error_kind, message, status, attempts, "
      "updated_at FROM ("
      "SELECT ei.id AS id, ei.library_id AS library_id, ei.asset_id AS asset_id, ei.path AS path, "
      "ei.stage AS stage, ei.error_kind AS error_kind, ei.message AS message, "
      "ei.status AS status, ei.attempts AS attempts, ei.updated_at AS updated_at "
      "FROM error_items ei WHERE ei.status <> 'resolved' "
      "UNION ALL "
      "SELECT 'job:' || j.id, al.library_id, j.asset_id, al.path, j.job_type, 'embedding_error', "
      "COALESCE(j.error, ?2), j.status, j.attempts, j.updated_at "
      "FROM index_jobs j JOIN assets a ON a.id = j.asset_id";
  sql += listed;
  sql +=
      " AND j.status = 'error' AND j.job_type LIKE 'embedding_%' AND j.attempts >= ?1 "
      "UNION ALL "
      "SELECT 'job:' || j.id, al.library_id, j.asset_id, al.path, j.job_type, 'retry_exhausted', "
      "COALESCE(j.error, ?3), 'error', j.attempts, j.updated_at "
      "FROM index_jobs j JOIN assets a ON a.id = j.asset_id";
  sql += listed;
  // Leaving out 'error' keeps a job of the previous branch from being listed twice, since UNION
  // ALL removes no duplicates. The entry reports 'error' whatever the job's own status: a queued
  // job with 3 attempts and no ready embedding appears here as 'retry_exhausted'.
  sql +=
      " AND j.status NOT IN ('error', 'ignored') AND j.job_type LIKE 'embedding_%' "
      "AND j.attempts >= ?1 "
      "AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.asset_id = a.id AND e.status = 'ready') "
      "UNION ALL "
      "SELECT 'thumbnail:' || failed.asset_id, al.library_id, failed.asset_id, al.path, "
      "'thumbnail', 'thumbnail_error', COALESCE(failed.error, ?4), failed.status, 1, "
      "COALESCE(failed.generated_at, datetime('now')) "
      "FROM thumbnails failed JOIN assets a ON a.id = failed.asset_id";
  sql += listed;
  sql +=
      " AND failed.status = 'error'"
      ") ORDER BY updated_at DESC LIMIT ?5";
  return sql;
}

// A negative attempt count is raised to 0 before the cast, because -1 would otherwise turn into
// 18446744073709551615.
std::expected<models::ErrorItem, std::string> read_error_item(const Statement& row) {
  ColumnReader column(row);
  models::ErrorItem item{
      .id = column.text(0),
      .libraryId = column.optional_text(1),
      .assetId = column.optional_text(2),
      .path = column.optional_text(3),
      .stage = column.text(4),
      .errorKind = column.text(5),
      .message = column.text(6),
      .status = column.text(7),
      .attempts = static_cast<std::uint64_t>(std::max<std::int64_t>(column.integer(8), 0)),
      .updatedAt = column.text(9),
  };
  return column.finish(std::move(item));
}

}  // namespace

std::expected<std::vector<models::ErrorItem>, std::string> load_error_items(
    const std::string& sqlite_path, std::optional<std::uint64_t> limit) {
  // An unrepresentable limit counts as absent, not as very large: 2^63 gives 100 entries, while
  // 2000 is cut to 500 and 0 is raised to 1.
  const std::uint64_t wanted = limit && *limit <= static_cast<std::uint64_t>(INT64_MAX)
                                   ? *limit
                                   : kDefaultErrorListLimit;
  const std::uint64_t rows = std::clamp<std::uint64_t>(wanted, 1, kMaxErrorListLimit);

  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  auto statement = connection->prepare(error_list_sql());
  if (!statement) return std::unexpected(statement.error());
  // The order of these values is the numbering ?1 to ?5 in the SQL text.
  if (auto bound = statement->bind_all({saturating_int64(kEmbeddingAttemptLimit),
                                        kEmbeddingJobFailedMessage, kRetryLimitReachedMessage,
                                        kThumbnailFailedMessage, saturating_int64(rows)});
      !bound) {
    return std::unexpected(bound.error());
  }
  return read_rows(*statement, read_error_item);
}

}  // namespace quistal::db
