// The history commands: recent searches and recently viewed images, each table keeping its
// newest 50 rows.
//
// Each opens its own catalogue connection and runs its statements without a transaction: a
// recorded search stays recorded when the pruning after it fails. Threads: any thread (the
// command table calls them on the shell's command thread).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/records.h"

namespace quistal::commands {

// Latest use first; 20 rows by default, held to 1..100.
[[nodiscard]] std::expected<std::vector<models::RecentSearch>, std::string> history_list_recent_searches(
    std::optional<std::uint64_t> limit, const models::DatabaseStatus& database_status);

// One row per distinct search (type as sent, trimmed query, trimmed reference path); repeating a
// search refreshes its row. Answers the row as stored.
[[nodiscard]] std::expected<models::RecentSearch, std::string> history_record_recent_search(
    const std::optional<std::string>& query_text, const std::string& search_type,
    const std::optional<std::string>& reference_image_path, std::uint64_t result_count,
    const models::DatabaseStatus& database_status);

// Latest view first; 12 rows by default, held to 1..50; views of images no longer listed are
// left out.
[[nodiscard]] std::expected<std::vector<models::RecentAssetView>, std::string> history_list_recent_asset_views(
    std::optional<std::uint64_t> limit, const models::DatabaseStatus& database_status);

// Records a view of a listed image and answers it; none, with nothing stored, for an image that
// is not listed (removed, missing, or in a library that is not active).
[[nodiscard]] std::expected<std::optional<models::RecentAssetView>, std::string> history_record_asset_view(
    const std::string& asset_id, const std::string& source, const models::DatabaseStatus& database_status);

}  // namespace quistal::commands
