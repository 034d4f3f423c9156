// The search and view history: reading recent searches and recent asset views into their
// records, and the statements the history commands run to record them, with their limits and
// the 50-row retention of each table.
//
// Every operation runs on the caller's connection, statement by statement without a
// transaction: a recorded search stays recorded when the pruning after it fails. Any thread,
// with a connection of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "domain/history_records.h"

namespace quistal::db {

// Each history table keeps its newest rows, this many.
inline constexpr std::int64_t kHistoryRetention = 50;

// The listing limits: a given value below 2^63, else the default; then held to 1..maximum.
// Recent searches: 20 by default, at most 100. Recent asset views: 12 by default, at most 50.
[[nodiscard]] std::uint64_t recent_searches_limit(std::optional<std::uint64_t> limit);
[[nodiscard]] std::uint64_t recent_asset_views_limit(std::optional<std::uint64_t> limit);

// The `RecentSearch` of the current row, whose columns are, in order: id, query text, search
// type, reference image path, result count, last used at. A negative count reads as 0.
[[nodiscard]] std::expected<models::RecentSearch, std::string> recent_search_from_row(
    const Statement& row);

// Records a search: the query and reference path are trimmed (blank counts as absent), the row
// keyed by the recent-search id is inserted or refreshed (its `created_at` kept), the table is
// pruned to its newest 50 rows (never dropping this one), and the row is read back.
[[nodiscard]] std::expected<models::RecentSearch, std::string> record_recent_search(
    Connection& connection, const std::optional<std::string>& query_text,
    std::string_view search_type, const std::optional<std::string>& reference_image_path,
    std::uint64_t result_count);

// Recent searches, latest use first, at most `limit`.
[[nodiscard]] std::expected<std::vector<models::RecentSearch>, std::string> load_recent_searches(
    Connection& connection, std::uint64_t limit);

// Whether the asset is listed: current location in an active library, status none of
// "deleted", "missing", "removed".
[[nodiscard]] std::expected<bool, std::string> is_asset_live(Connection& connection,
                                                             std::string_view asset_id);

// Records a view of a live asset (one row per asset, taking the new source and time), prunes the
// table to its newest 50 rows (never dropping this one) and answers the view as listed; none,
// with nothing stored, when the asset is not live.
[[nodiscard]] std::expected<std::optional<models::RecentAssetView>, std::string>
record_recent_asset_view(Connection& connection, std::string_view asset_id,
                         std::string_view source);

// Views of listed assets (one entry per current location), latest first, at most `limit`; only
// the given asset's view when `asset_id` is set.
[[nodiscard]] std::expected<std::vector<models::RecentAssetView>, std::string>
load_recent_asset_views_from_connection(Connection& connection,
                                        const std::optional<std::string>& asset_id,
                                        std::uint64_t limit);

}  // namespace quistal::db
