/*
 * Turns the ids of error-list entries into SQL on the catalogue, to retry, dismiss or remove what
 * lies behind them. Each id is parsed into a kind and a key, the command's lambda maps the kind to
 * a list of statements, and one shared helper runs the statements of all ids in a single
 * transaction. After the commit the commands reload what they answer from the catalogue. Retry
 * alone goes on to start background runs, and only after its reload has succeeded. Keys are views
 * into the caller's id strings, which must stay alive and unchanged throughout the call.
 */
#include "commands/error_commands.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "catalog/error_list.h"
#include "catalog/sqlite.h"
#include "commands/embedding_runs.h"
#include "commands/library_commands.h"
#include "commands/scan_runs.h"

namespace quistal::commands {

namespace {

// The colon is part of the prefix, so an id such as "jobs" is not taken for a job entry.
constexpr std::string_view kJobPrefix = "job:";
constexpr std::string_view kThumbnailPrefix = "thumbnail:";

// Every statement below writes before it reads anything, so each transaction takes the write
// lock with its first statement and waits its turn on the busy timeout, instead of failing at
// once when a read lock would have to be upgraded. Each statement takes one value, as ?1.

constexpr const char* kRequeueJob =
    "UPDATE index_jobs SET status = 'queued', attempts = 0, error = NULL, finished_at = NULL, "
    "updated_at = datetime('now') WHERE id = ?1";
constexpr const char* kForgetThumbnail = "DELETE FROM thumbnails WHERE asset_id = ?1";
// Counts the attempt upwards, while the job statements set attempts back to 0: the item keeps a
// tally of retries, the job gets a fresh allowance.
constexpr const char* kReopenItem =
    "UPDATE error_items SET status = 'open', attempts = attempts + 1, updated_at = datetime('now') "
    "WHERE id = ?1";
// The failed jobs of the item's image, and its library's failed scan job.
constexpr const char* kRequeueItemJobs =
    "UPDATE index_jobs SET status = 'queued', attempts = 0, error = NULL, finished_at = NULL, "
    "updated_at = datetime('now') WHERE status = 'error' AND EXISTS (SELECT 1 FROM error_items ei "
    "WHERE ei.id = ?1 AND ((ei.asset_id IS NOT NULL AND index_jobs.asset_id = ei.asset_id) "
    "OR (ei.library_id IS NOT NULL AND index_jobs.id = 'scan-' || ei.library_id)))";

constexpr const char* kIgnoreJob =
    "UPDATE index_jobs SET status = 'ignored', updated_at = datetime('now') WHERE id = ?1";
// The status test spares a thumbnail that is no longer in error by the time the entry is
// dismissed.
constexpr const char* kIgnoreFailedThumbnail =
    "UPDATE thumbnails SET status = 'ignored' WHERE asset_id = ?1 AND status = 'error'";
// Matches by item id only, so it also serves the removal command, which runs it with the full
// entry id.
constexpr const char* kResolveItem =
    "UPDATE error_items SET status = 'resolved', updated_at = datetime('now') WHERE id = ?1";

// The removal of the image behind an entry, in order, each with `{asset}` standing for the
// entry's asset id (none matches nothing).
constexpr std::array<std::string_view, 4> kRemoveAssetStatements = {
    "UPDATE assets SET status = 'removed', last_seen_at = datetime('now') WHERE id = {asset}",
    "UPDATE asset_locations SET is_current = 0, last_seen_at = datetime('now') WHERE asset_id = {asset}",
    "DELETE FROM thumbnails WHERE asset_id = {asset}",
    "UPDATE index_jobs SET status = 'ignored', updated_at = datetime('now') WHERE asset_id = {asset}",
};

// Gives the SQL expression for the entry's asset id, written in terms of the same ?1 that carries
// the key. A thumbnail's key already is the asset id, while jobs and items need a lookup.
std::string_view asset_of(ErrorEntryKind kind) {
    switch (kind) {
    case ErrorEntryKind::Job: return "(SELECT asset_id FROM index_jobs WHERE id = ?1)";
    case ErrorEntryKind::Thumbnail: return "?1";
    case ErrorEntryKind::Item: return "(SELECT asset_id FROM error_items WHERE id = ?1)";
    }
    // Reached only by a value outside the enum. Comparing with NULL is never true in SQL, so such
    // an entry would change no row.
    return "NULL";
}

// For a job entry, "DELETE FROM thumbnails WHERE asset_id = {asset}" becomes "... WHERE asset_id =
// (SELECT asset_id FROM index_jobs WHERE id = ?1)". Only fixed fragments are spliced in; the key
// itself is still bound as a value.
std::string with_asset(std::string_view statement, std::string_view asset) {
    std::string sql(statement);
    // The placeholder must be present, since `replace` throws for a position that was not found,
    // and only its first occurrence is filled. Each removal statement has exactly one.
    const std::size_t at = sql.find("{asset}");
    sql.replace(at, std::string_view("{asset}").size(), asset);
    return sql;
}

// One statement for an entry and the value bound to its ?1.
struct EntryStatement {
    std::string sql;
    // A view into one of the call's id strings, not an owned copy; the statement must not outlive
    // them.
    std::string_view value;
};
using EntryStatements = std::vector<EntryStatement>;

// The statements that each take the entry's key.
EntryStatements on_key(const ErrorEntryId& entry, std::initializer_list<std::string_view> statements) {
    EntryStatements bound;
    for (std::string_view sql : statements) bound.push_back({std::string(sql), entry.key});
    return bound;
}

// Runs the statements of every id in one transaction; any failure rolls the whole call back.
template <typename StatementsOf>
std::expected<void, std::string> apply_to_entries(const std::string& sqlite_path, const std::vector<std::string>& ids,
                                                  StatementsOf statements_of) {
    // Declared before the transaction and therefore destroyed after it, so an early return can
    // still roll back on an open connection.
    auto connection = db::Connection::open(sqlite_path);
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto transaction = db::Transaction::begin(*connection);
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    for (const std::string& id : ids) {
        // The `ErrorEntryId` is a temporary, gone once the statements are built. That is fine
        // because they copy its key view, which points into `id` and not into the temporary.
        for (const EntryStatement& statement : statements_of(id, parse_error_entry_id(id))) {
            if (auto done = connection->execute(statement.sql, {statement.value}); !done) {
                return std::unexpected(std::move(done.error()));
            }
        }
    }
    // A failing commit is answered like a failing statement, so success means that the changes are
    // stored.
    return transaction->commit();
}

bool any_of_kind(const std::vector<std::string>& ids, ErrorEntryKind kind) {
    return std::ranges::any_of(ids, [kind](const std::string& id) { return parse_error_entry_id(id).kind == kind; });
}

std::string priority_strategy_of(state::AppState& state) {
    return state.with_mut([](const state::InnerState& inner) { return inner.indexing.priorityStrategy; });
}

}  // namespace

// "job:scan-7" gives a job with key "scan-7", "thumbnail:a1" a thumbnail with key "a1", and
// "Job:5" an item whose key is all of "Job:5". A bare "job:" is a job with an empty key. The key
// points into `id`, so the caller must keep that text alive.
ErrorEntryId parse_error_entry_id(std::string_view id) {
    if (id.starts_with(kJobPrefix)) return {ErrorEntryKind::Job, id.substr(kJobPrefix.size())};
    if (id.starts_with(kThumbnailPrefix)) return {ErrorEntryKind::Thumbnail, id.substr(kThumbnailPrefix.size())};
    return {ErrorEntryKind::Item, id};
}

std::expected<std::vector<models::ErrorItem>, std::string> errors_retry(
    const std::vector<std::string>& ids, app::AppHandle& app, state::AppState& state,
    const models::DatabaseStatus& database_status, const indexing::EmbeddingControl& embedding_control) {
    const bool retries_thumbnails = any_of_kind(ids, ErrorEntryKind::Thumbnail);
    const bool retries_jobs = any_of_kind(ids, ErrorEntryKind::Job);
    // An empty call takes no write lock and starts no run; it just answers the current list.
    if (ids.empty()) return db::load_error_items(database_status.sqlite_path, std::nullopt);

    // Only an error item needs two statements: one reopens the item, the other requeues the failed
    // jobs linked to it. The link goes through the item's asset or library id, which reopening
    // does not touch.
    auto applied = apply_to_entries(database_status.sqlite_path, ids, [](std::string_view, const ErrorEntryId& entry) {
        switch (entry.kind) {
        case ErrorEntryKind::Job: return on_key(entry, {kRequeueJob});
        case ErrorEntryKind::Thumbnail: return on_key(entry, {kForgetThumbnail});
        case ErrorEntryKind::Item: return on_key(entry, {kReopenItem, kRequeueItemJobs});
        }
        return EntryStatements{};
    });
    if (!applied) return std::unexpected(std::move(applied.error()));
    // Loaded before any run starts, so the answer shows the effect of the requeue and not a run's
    // early progress. If loading fails, the requeue is already committed but no run is started.
    auto reloaded = db::load_error_items(database_status.sqlite_path, std::nullopt);
    if (!reloaded) return reloaded;

    // The two tests are independent: a call that mixes both kinds starts both runs. Error items
    // start neither, even though their failed jobs were requeued.
    if (retries_thumbnails) {
        spawn_thumbnail_generation(app, state, database_status.sqlite_path, database_status.thumbnails_dir,
                                   priority_strategy_of(state));
    }
    if (retries_jobs) {
        // A run already under way answers "already_running" and picks the requeued jobs up later.
        (void)start_embedding_run(app, database_status, state, embedding_control);
    }
    return reloaded;
}

std::expected<std::vector<models::ErrorItem>, std::string> errors_resolve(
    const std::vector<std::string>& ids, const models::DatabaseStatus& database_status) {
    // With no ids there is nothing to write, so the call is a plain reload.
    if (!ids.empty()) {
        auto applied = apply_to_entries(database_status.sqlite_path, ids, [](std::string_view, const ErrorEntryId& entry) {
            switch (entry.kind) {
            case ErrorEntryKind::Job: return on_key(entry, {kIgnoreJob});
            case ErrorEntryKind::Thumbnail: return on_key(entry, {kIgnoreFailedThumbnail});
            case ErrorEntryKind::Item: return on_key(entry, {kResolveItem});
            }
            return EntryStatements{};
        });
        if (!applied) return std::unexpected(std::move(applied.error()));
    }
    return db::load_error_items(database_status.sqlite_path, std::nullopt);
}

std::expected<models::IndexingRunState, std::string> errors_remove_assets(
    const std::vector<std::string>& ids, state::AppState& state, const models::DatabaseStatus& database_status) {
    // The strategy is copied out before the database work, so the state's lock is not held while
    // the catalogue is being written.
    const std::string strategy = priority_strategy_of(state);
    if (!ids.empty()) {
        auto applied = apply_to_entries(database_status.sqlite_path, ids, [](std::string_view id, const ErrorEntryId& entry) {
            EntryStatements statements;
            // The asset is looked up anew by each statement. This works because none of them
            // deletes the job or item row that the lookup reads, or changes its asset id, and a
            // thumbnail entry needs no lookup once its row is gone.
            for (std::string_view statement : kRemoveAssetStatements) {
                statements.push_back({with_asset(statement, asset_of(entry.kind)), entry.key});
            }
            // The entry's own error item, by the id as given: job and thumbnail entries match none.
            statements.push_back({kResolveItem, id});
            return statements;
        });
        if (!applied) return std::unexpected(std::move(applied.error()));
    }
    // Runs for an empty call too, which then simply brings the state up to date with the
    // catalogue.
    return refresh_indexing_state(state, database_status.sqlite_path, strategy);
}

}  // namespace quistal::commands
