#include "catalog/summary.h"

#include <algorithm>
#include <array>

#include "catalog/embedding_jobs.h"
#include "catalog/libraries.h"

namespace quistal::db {
namespace {

static_assert(kEmbeddingAttemptLimit == 3,
              "the exhausted-job counts below spell the attempt limit out as 3");

// Images: distinct assets with a current location in an active library (the asset's own status
// is not consulted).
constexpr std::string_view kDiscoveredCount =
    "SELECT COUNT(DISTINCT al.asset_id) FROM asset_locations al "
    "JOIN libraries l ON l.id = al.library_id AND l.status = 'active' "
    "WHERE al.is_current = 1";

constexpr std::string_view kReadyThumbnailCount =
    "SELECT COUNT(DISTINCT t.asset_id) FROM thumbnails t "
    "JOIN asset_locations al ON al.asset_id = t.asset_id AND al.is_current = 1 "
    "JOIN libraries l ON l.id = al.library_id AND l.status = 'active' "
    "WHERE t.status = 'ready'";

// Searchable images: a ready embedding of any profile, version or modality.
constexpr std::string_view kIndexedCount =
    "SELECT COUNT(DISTINCT e.asset_id) FROM embeddings e "
    "JOIN assets a ON a.id = e.asset_id "
    "JOIN asset_locations al ON al.asset_id = a.id AND al.is_current = 1 "
    "JOIN libraries l ON l.id = al.library_id AND l.status = 'active' "
    "WHERE e.status = 'ready' AND a.status NOT IN ('deleted', 'missing', 'removed')";

// Live images without any ready embedding whose embedding job will not be offered again: it is
// ignored or has used its attempts. They leave `pending`.
constexpr std::string_view kGivenUpCount =
    "SELECT COUNT(DISTINCT j.asset_id) FROM index_jobs j "
    "JOIN assets a ON a.id = j.asset_id "
    "JOIN asset_locations al ON al.asset_id = a.id AND al.is_current = 1 "
    "JOIN libraries l ON l.id = al.library_id AND l.status = 'active' "
    "WHERE j.job_type LIKE 'embedding_%' AND (j.status = 'ignored' OR j.attempts >= 3) "
    "AND a.status NOT IN ('deleted', 'missing', 'removed') "
    "AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.asset_id = a.id AND e.status = 'ready')";

// Of those, the ones not dismissed by the user: problems.
constexpr std::string_view kExhaustedCount =
    "SELECT COUNT(DISTINCT j.asset_id) FROM index_jobs j "
    "JOIN assets a ON a.id = j.asset_id "
    "JOIN asset_locations al ON al.asset_id = a.id AND al.is_current = 1 "
    "JOIN libraries l ON l.id = al.library_id AND l.status = 'active' "
    "WHERE j.job_type LIKE 'embedding_%' AND j.status <> 'ignored' AND j.attempts >= 3 "
    "AND a.status NOT IN ('deleted', 'missing', 'removed') "
    "AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.asset_id = a.id AND e.status = 'ready')";

// Failed jobs other than embedding jobs, that is scan jobs. A removed library's scan job is left
// out: removal keeps the job row but resolves the library's error items and drops it from the
// folder list, so nothing would be left to show or retry and the count could never fall back to
// 0. Paused libraries still count.
constexpr std::string_view kFailedScanJobCount =
    "SELECT COUNT(*) FROM index_jobs j "
    "LEFT JOIN asset_locations al ON al.asset_id = j.asset_id AND al.is_current = 1 "
    "LEFT JOIN libraries l ON l.id = al.library_id "
    "WHERE j.status = 'error' AND j.job_type NOT LIKE 'embedding_%' "
    "AND (j.asset_id IS NULL OR l.status = 'active') "
    "AND NOT EXISTS (SELECT 1 FROM libraries removed "
    "WHERE j.id = 'scan-' || removed.id AND removed.status = 'removed')";

constexpr std::string_view kFailedThumbnailCount =
    "SELECT COUNT(DISTINCT t.asset_id) FROM thumbnails t "
    "JOIN asset_locations al ON al.asset_id = t.asset_id AND al.is_current = 1 "
    "JOIN libraries l ON l.id = al.library_id AND l.status = 'active' "
    "WHERE t.status = 'error'";

constexpr std::string_view kOpenErrorItemCount =
    "SELECT COUNT(*) FROM error_items WHERE status <> 'resolved'";

std::uint64_t saturating_sub(std::uint64_t from, std::uint64_t amount) {
  return from > amount ? from - amount : 0;
}

}  // namespace

std::expected<std::uint64_t, std::string> count_query(Connection& connection,
                                                      std::string_view sql) {
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  auto has_row = statement->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return std::unexpected("query returned no rows");
  auto count = statement->integer(0);
  if (!count) return std::unexpected(count.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*count, 0));
}

std::expected<models::IndexingSummary, std::string> load_indexing_summary_from_connection(
    Connection& connection, std::string_view priority_strategy) {
  // In this order; the first failure ends the summary.
  constexpr std::array<std::string_view, 7> kCounts = {
      kDiscoveredCount, kReadyThumbnailCount, kIndexedCount,        kGivenUpCount,
      kExhaustedCount,  kFailedScanJobCount,  kFailedThumbnailCount};
  std::array<std::uint64_t, kCounts.size()> values{};
  for (std::size_t i = 0; i < kCounts.size(); ++i) {
    auto count = count_query(connection, kCounts[i]);
    if (!count) return std::unexpected(count.error());
    values[i] = *count;
  }
  const auto [discovered, thumbnails, indexed, given_up, exhausted, failed_scans,
              failed_thumbnails] = values;
  // A summary without the open-item count is more use to the page than none.
  const std::uint64_t open_items = count_query(connection, kOpenErrorItemCount).value_or(0);

  return models::IndexingSummary{
      .discovered = discovered,
      .thumbnails = thumbnails,
      .indexed = indexed,
      .pending = saturating_sub(saturating_sub(discovered, indexed), given_up),
      .errors = exhausted + failed_scans + failed_thumbnails + open_items,
      .priorityStrategy = std::string(priority_strategy),
      .isPaused = false,
  };
}

std::expected<models::IndexingSummary, std::string> load_indexing_summary(
    const std::string& sqlite_path, std::string_view priority_strategy) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  return load_indexing_summary_from_connection(*connection, priority_strategy);
}

std::expected<models::IndexingRunState, std::string> load_indexing_run_state(
    const std::string& sqlite_path, std::string_view priority_strategy) {
  auto folders = load_libraries(sqlite_path);
  if (!folders) return std::unexpected(folders.error());
  auto summary = load_indexing_summary(sqlite_path, priority_strategy);
  if (!summary) return std::unexpected(summary.error());
  return models::IndexingRunState{.sourceFolders = std::move(*folders),
                                  .indexingSummary = std::move(*summary)};
}

}  // namespace quistal::db
