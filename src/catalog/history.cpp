/*
 * Records searches and asset views as upserted rows, prunes each table after a write, and reads
 * the rows back as records. Both recording functions follow the same path: insert or refresh one
 * row, delete what exceeds the retention with the new row ranked first, then answer from a fresh
 * read. The view path also checks beforehand that the asset is listed, and its answer goes through
 * the same listing query that serves the whole view history. State lives only in the database, and
 * since the statements share no transaction of their own, another connection may change rows
 * between them.
 */
#include "catalog/history.h"

#include <algorithm>
#include <utility>

#include "catalog/asset_rows.h"
#include "catalog/ids.h"
#include "catalog/listings.h"

namespace quistal::db {
namespace {

constexpr std::uint64_t kDefaultRecentSearches = 20;
constexpr std::uint64_t kMaxRecentSearches = 100;
constexpr std::uint64_t kDefaultRecentAssetViews = 12;
constexpr std::uint64_t kMaxRecentAssetViews = 50;

// The column order is what `recent_search_from_row` reads by index, and the trailing space lets a
// WHERE or ORDER BY clause be appended directly.
constexpr std::string_view kRecentSearchColumns =
    "SELECT id, query_text, search_type, reference_image_path, result_count, last_used_at "
    "FROM recent_searches ";

// A limit that does not fit a signed 64-bit integer falls back to the default instead of the
// maximum. With a default of 20 and a maximum of 100, 2^63 gives 20, 500 gives 100 and 0 gives 1.
std::uint64_t history_limit(std::optional<std::uint64_t> limit, std::uint64_t fallback,
                            std::uint64_t maximum) {
  const std::uint64_t wanted =
      limit && *limit <= static_cast<std::uint64_t>(INT64_MAX) ? *limit : fallback;
  return std::clamp<std::uint64_t>(wanted, 1, maximum);
}

// The trimmed view points into the caller's text, so the result is copied into a string of its
// own. Text made up only of whitespace becomes absent and is later stored like a missing value.
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::uint64_t recent_searches_limit(std::optional<std::uint64_t> limit) {
  return history_limit(limit, kDefaultRecentSearches, kMaxRecentSearches);
}

std::uint64_t recent_asset_views_limit(std::optional<std::uint64_t> limit) {
  return history_limit(limit, kDefaultRecentAssetViews, kMaxRecentAssetViews);
}

std::expected<models::RecentSearch, std::string> recent_search_from_row(const Statement& row) {
  ColumnReader column(row);
  models::RecentSearch search{
      .id = column.text(0),
      .queryText = column.optional_text(1),
      .searchType = column.text(2),
      .referenceImagePath = column.optional_text(3),
      .resultCount = static_cast<std::uint64_t>(std::max<std::int64_t>(column.integer(4), 0)),
      .lastUsedAt = column.text(5),
  };
  return column.finish(std::move(search));
}

// The id is computed from the trimmed values, so "cat" and " cat " with the same type and
// reference refresh one row instead of making two. The upsert leaves `created_at` out of its
// update list, which is how the first time survives a repeat.
std::expected<models::RecentSearch, std::string> record_recent_search(
    Connection& connection, const std::optional<std::string>& query_text,
    std::string_view search_type, const std::optional<std::string>& reference_image_path,
    std::uint64_t result_count) {
  const std::optional<std::string> query = trimmed_or_absent(query_text);
  const std::optional<std::string> reference = trimmed_or_absent(reference_image_path);
  const std::string id = recent_search_id(search_type, query, reference);

  auto recorded = connection.execute(
      "INSERT INTO recent_searches (id, query_text, search_type, reference_image_path, "
      "result_count, created_at, last_used_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), datetime('now')) "
      "ON CONFLICT(id) DO UPDATE SET query_text = excluded.query_text, "
      "search_type = excluded.search_type, reference_image_path = excluded.reference_image_path, "
      "result_count = excluded.result_count, last_used_at = datetime('now')",
      {id, query, search_type, reference, saturating_int64(result_count)});
  if (!recorded) return std::unexpected(recorded.error());

  // Time stamps have a resolution of one second, so the row just written may tie with older
  // ones; it is ranked first explicitly so that pruning never drops it.
  auto pruned = connection.execute(
      "DELETE FROM recent_searches WHERE id NOT IN (SELECT id FROM recent_searches "
      "ORDER BY (id = ?1) DESC, last_used_at DESC LIMIT ?2)",
      {id, kHistoryRetention});
  if (!pruned) return std::unexpected(pruned.error());

  // The row is read back because its times are set by the database, not by this function.
  auto statement = connection.prepare(std::string(kRecentSearchColumns) + "WHERE id = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({id}); !bound) return std::unexpected(bound.error());
  auto found = statement->step();
  if (!found) return std::unexpected(found.error());
  // Without a surrounding transaction, another connection can delete the row after it was written,
  // so a missing row is answered as an error.
  if (!*found) return std::unexpected("recent search not found after recording it");
  return recent_search_from_row(*statement);
}

std::expected<std::vector<models::RecentSearch>, std::string> load_recent_searches(
    Connection& connection, std::uint64_t limit) {
  auto statement = connection.prepare(std::string(kRecentSearchColumns) +
                                      "ORDER BY last_used_at DESC LIMIT ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({saturating_int64(limit)}); !bound) {
    return std::unexpected(bound.error());
  }
  return read_rows(*statement, [](Statement& row) { return recent_search_from_row(row); });
}

// An asset joins once for each current location, so one row is enough to prove that it is listed.
// The result of the single step is the answer: a row means true, no row means false.
std::expected<bool, std::string> is_asset_live(Connection& connection,
                                               std::string_view asset_id) {
  std::string sql = "SELECT 1";
  sql += asset_rows::listed_from();
  sql += " AND a.id = ?1 LIMIT 1";
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({asset_id}); !bound) return std::unexpected(bound.error());
  return statement->step();
}

// The listing check comes first so that an unlisted asset leaves no row behind. An empty optional
// reports that case, while the error side is kept for failed statements.
std::expected<std::optional<models::RecentAssetView>, std::string> record_recent_asset_view(
    Connection& connection, std::string_view asset_id, std::string_view source) {
  auto live = is_asset_live(connection, asset_id);
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::optional<models::RecentAssetView>();

  auto recorded = connection.execute(
      "INSERT INTO recent_asset_views (asset_id, source, viewed_at) "
      "VALUES (?1, ?2, datetime('now')) "
      "ON CONFLICT(asset_id) DO UPDATE SET source = excluded.source, viewed_at = datetime('now')",
      {asset_id, source});
  if (!recorded) return std::unexpected(recorded.error());

  // The comparison yields 1 for the asset just viewed and 0 for the others, so descending order
  // puts it first even when times tie. With 51 rows, it and the first 49 of the others stay and
  // one row goes.
  auto pruned = connection.execute(
      "DELETE FROM recent_asset_views WHERE asset_id NOT IN (SELECT asset_id "
      "FROM recent_asset_views ORDER BY (asset_id = ?1) DESC, viewed_at DESC LIMIT ?2)",
      {asset_id, kHistoryRetention});
  if (!pruned) return std::unexpected(pruned.error());

  // An asset at several locations gives several entries, and the limit of 1 picks a single one for
  // the answer.
  auto views = load_recent_asset_views_from_connection(connection, std::string(asset_id), 1);
  if (!views) return std::unexpected(views.error());
  // The listing applies the listed condition again, so an asset that dropped out since the check
  // above yields no entry here.
  if (views->empty()) return std::optional<models::RecentAssetView>();
  return std::optional<models::RecentAssetView>(std::move(views->front()));
}

// One statement serves both uses: a null ?1 switches the asset filter off, and a set one narrows
// the list to that asset. The limit counts entries, not assets, so an asset at two locations takes
// two of 12.
std::expected<std::vector<models::RecentAssetView>, std::string>
load_recent_asset_views_from_connection(Connection& connection,
                                        const std::optional<std::string>& asset_id,
                                        std::uint64_t limit) {
  std::string sql = "SELECT ";
  sql += asset_rows::kColumns;
  sql += ", v.source, v.viewed_at";
  sql += " FROM recent_asset_views v JOIN assets a ON a.id = v.asset_id";
  sql += asset_rows::kListedJoins;
  sql += " AND (?1 IS NULL OR v.asset_id = ?1) ORDER BY v.viewed_at DESC LIMIT ?2";
  auto statement = connection.prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({asset_id, saturating_int64(limit)}); !bound) {
    return std::unexpected(bound.error());
  }
  return read_rows(*statement, [](Statement& row) -> std::expected<models::RecentAssetView,
                                                                   std::string> {
    // The asset columns come first in the select list and fill indexes 0 to 4, which puts the
    // source at 5 and the view time at 6. A change to the number of shared asset columns has to
    // move these two indexes as well.
    auto asset = asset_rows::read_asset(row, 0.0F, kPlainListingProfileId);
    if (!asset) return std::unexpected(asset.error());
    ColumnReader column(row);
    models::RecentAssetView view{
        .asset = std::move(*asset),
        .source = column.text(5),
        .viewedAt = column.text(6),
    };
    return column.finish(std::move(view));
  });
}

}  // namespace quistal::db
