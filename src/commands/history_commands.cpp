/*
 * Connects the page's history commands to the catalogue's history functions. Each command opens a
 * connection through one shared helper, passes its arguments on and answers what the catalogue
 * function gives, so the rules for matching, pruning and ordering are not found here. No
 * connection is kept between calls.
 */
#include "commands/history_commands.h"

#include <utility>

#include "catalog/history.h"
#include "catalog/sqlite.h"

namespace quistal::commands {

namespace {

// Opens a connection on the catalogue and runs `work` on it, answering its result or the open's
// failure.
template <typename Work>
auto on_catalogue(const models::DatabaseStatus& database_status, Work&& work)
    -> decltype(work(std::declval<db::Connection&>())) {
    // Lives only for this call and is closed on return, so `work` must answer values that do not
    // refer to the connection.
    auto connection = db::Connection::open(database_status.sqlite_path);
    // The trailing return type is what lets this line compile: the error converts to the expected
    // type that `work` answers, whereas plain `auto` would deduce two different types.
    if (!connection) return std::unexpected(std::move(connection.error()));
    return std::forward<Work>(work)(*connection);
}

}  // namespace

std::expected<std::vector<models::RecentSearch>, std::string> history_list_recent_searches(
    std::optional<std::uint64_t> limit, const models::DatabaseStatus& database_status) {
    return on_catalogue(database_status, [&](db::Connection& connection) {
        // The page's optional limit passes through the catalogue's helper first, so the query
        // never sees the raw value.
        return db::load_recent_searches(connection, db::recent_searches_limit(limit));
    });
}

std::expected<models::RecentSearch, std::string> history_record_recent_search(
    const std::optional<std::string>& query_text, const std::string& search_type,
    const std::optional<std::string>& reference_image_path, std::uint64_t result_count,
    const models::DatabaseStatus& database_status) {
    return on_catalogue(database_status, [&](db::Connection& connection) {
        return db::record_recent_search(connection, query_text, search_type, reference_image_path, result_count);
    });
}

std::expected<std::vector<models::RecentAssetView>, std::string> history_list_recent_asset_views(
    std::optional<std::uint64_t> limit, const models::DatabaseStatus& database_status) {
    return on_catalogue(database_status, [&](db::Connection& connection) {
        return db::load_recent_asset_views_from_connection(connection, std::nullopt,
                                                           db::recent_asset_views_limit(limit));
    });
}

// The two layers mean different things: an error says that the catalogue failed, while an empty
// optional is a successful answer with no view to show.
std::expected<std::optional<models::RecentAssetView>, std::string> history_record_asset_view(
    const std::string& asset_id, const std::string& source, const models::DatabaseStatus& database_status) {
    return on_catalogue(database_status, [&](db::Connection& connection) {
        return db::record_recent_asset_view(connection, asset_id, source);
    });
}

}  // namespace quistal::commands
