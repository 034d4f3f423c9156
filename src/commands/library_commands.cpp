/*
 * Keeps the set of library folders in step between the catalogue and the application state.
 * Choosing folders merges the known ones with the new paths, stores the whole set in one
 * transaction and then swaps list and summary into the state together. Removing, cleaning and
 * relocating change the catalogue first and then reload the state from it through one shared
 * refresh, so a failed change leaves the state as it was. Removal must also note the library's
 * assets and thumbnail paths before it touches the rows, because the files and vectors are cleared
 * afterwards from those notes. A rescan only picks the folder and hands it to the scan run.
 */
#include "commands/library_commands.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "catalog/ids.h"
#include "catalog/libraries.h"
#include "catalog/sqlite.h"
#include "catalog/summary.h"
#include "commands/scan_runs.h"
#include "embedding/vector_store.h"

namespace quistal::commands {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnnamedFolder = "Folder";

// Copied under the state's lock, so that a later reload can use the strategy the state already
// holds.
std::string state_priority_strategy(state::AppState& state) {
    return state.with_mut([](const state::InnerState& inner) { return inner.indexing.priorityStrategy; });
}

// Whether `longer` lies inside `shorter`: it begins with it and has "/" right after it.
bool nested_in(std::string_view longer, std::string_view shorter) {
    // "/a/b/c" lies inside "/a/b", but "/a/bc" does not, since the character after the prefix is
    // "c". Equal paths are not nested, and the size test comes first so that the index is in
    // range.
    return longer.size() > shorter.size() && longer.starts_with(shorter) && longer[shorter.size()] == '/';
}

// The last piece of the path as sent; an empty one (a trailing separator) gives "Folder". On
// Linux "\" is a file-name character, not a separator (catalog/ids.h).
std::string folder_name(std::string_view path) {
    // "/home/pics" and plain "pics" both give "pics", while "/home/pics/" leaves an empty last
    // piece and gives "Folder".
    const std::size_t slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return std::string(last.empty() ? kUnnamedFolder : last);
}

// The id comes from the normalised key while the path stays as sent, so two spellings with the
// same key get the same library id. "queued" and "Scanning" are what the state shows for the new
// folder; the catalogue row is written as active.
models::SourceFolder new_folder(const std::string& path, const std::string& key) {
    return models::SourceFolder{
        .id = db::library_id(key),
        .name = folder_name(path),
        .path = path,
        .sizeLabel = "Scanning",
        .selected = true,
        .status = "queued",
        .discovered = 0,
        .indexed = 0,
    };
}

// The folders the new set starts from: the state's list, then the catalogue's listed libraries
// the state lacks (all of them when the list could not be loaded at start), so that adding a
// folder never hides a library the catalogue still lists.
std::expected<std::vector<models::SourceFolder>, std::string> known_folders(state::AppState& state,
                                                                            const std::string& sqlite_path) {
    // A copy, so the state's lock is released before the catalogue is read.
    std::vector<models::SourceFolder> known =
        state.with_mut([](const state::InnerState& inner) { return inner.source_folders; });
    auto catalogued = db::load_libraries(sqlite_path);
    if (!catalogued) return std::unexpected(catalogued.error());
    std::set<std::string> ids;
    for (const models::SourceFolder& folder : known) ids.insert(folder.id);
    for (models::SourceFolder& folder : *catalogued) {
        // The state's entry wins when both sides have the id; only folders it lacks are taken from
        // the catalogue, and these go to the end.
        if (!ids.contains(folder.id)) known.push_back(std::move(folder));
    }
    return known;
}

// Builds the new set in order of precedence: known folders first, then the paths as sent, so a
// known folder wins over a new one that overlaps it. With known "/a/b" and new "/a", "/a/b/c" and
// "/d" (each its own key), the result is "/a/b" and "/d".
std::vector<models::SourceFolder> merge_folders(const std::vector<models::SourceFolder>& known,
                                                const std::vector<std::string>& paths) {
    std::vector<std::string> candidates;
    for (const models::SourceFolder& folder : known) candidates.push_back(folder.path);
    candidates.insert(candidates.end(), paths.begin(), paths.end());

    std::set<std::string> seen;
    std::vector<std::string> accepted;
    std::vector<models::SourceFolder> merged;
    for (const std::string& candidate : candidates) {
        std::string key = library_path_key(candidate);
        // Drops paths without a usable key and repeats of a key already met. The empty test stands
        // first, so the empty key never enters the set.
        if (key.empty() || !seen.insert(key).second) continue;
        bool nested = false;
        // Checked in both directions: a candidate may be neither below nor above an accepted
        // folder, otherwise the same images would belong to two libraries.
        for (const std::string& other : accepted) nested = nested || nested_in(key, other) || nested_in(other, key);
        if (nested) continue;
        // Only accepted keys block later ones. A folder turned away as nested does not stop a
        // separate sibling: after "/a" was refused because of "/a/b", "/a/x" can still enter.
        accepted.push_back(key);
        std::optional<models::SourceFolder> existing;
        for (const models::SourceFolder& folder : known) {
            // Compared by key and not by path text, so a known folder is found again under another
            // spelling and keeps its id, name, counts and status.
            if (library_path_key(folder.path) == key) {
                existing = folder;
                break;
            }
        }
        if (existing) {
            existing->selected = true;
            merged.push_back(std::move(*existing));
        } else {
            merged.push_back(new_folder(candidate, key));
        }
    }
    return merged;
}

// Every library but the removed ones is paused, then the listed ones are made active. A removed
// library stays removed unless it is chosen again: pausing it would bring its old failed scan job
// back into the error count, where the error list can neither show nor clear it.
std::expected<void, std::string> store_library_set(const std::string& sqlite_path,
                                                   const std::vector<models::SourceFolder>& folders) {
    auto connection = db::Connection::open(sqlite_path);
    if (!connection) return std::unexpected(connection.error());
    // Pausing and reactivating happen in one transaction, so no other connection sees the moment
    // when every library is paused.
    auto transaction = db::Transaction::begin(*connection);
    if (!transaction) return std::unexpected(transaction.error());
    if (auto paused = connection->execute(
            "UPDATE libraries SET status = 'paused', updated_at = datetime('now') WHERE status <> 'removed'");
        !paused) {
        return std::unexpected(paused.error());
    }
    // Prepared once and run for each folder. An existing row is updated in place and keeps its
    // `created_at`; a removed library that is chosen again becomes active through the conflict
    // branch.
    auto upsert = connection->prepare(
        "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'active', datetime('now'), datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, root_path = excluded.root_path, "
        "status = 'active', updated_at = datetime('now')");
    if (!upsert) return std::unexpected(upsert.error());
    for (const models::SourceFolder& folder : folders) {
        if (auto bound = upsert->bind_all({folder.id, folder.name, folder.path}); !bound) return bound;
        if (auto written = upsert->execute(); !written) return std::unexpected(written.error());
        // SQLite accepts no new bindings on a statement that has been stepped and not reset, so
        // the next folder depends on this.
        upsert->reset();
    }
    return transaction->commit();
}

// The library's own assets: current there and current in no other active library.
constexpr std::string_view kOwnAssets =
    "SELECT DISTINCT al.asset_id FROM asset_locations al "
    "WHERE al.library_id = ?1 AND al.is_current = 1 AND NOT EXISTS ("
    "SELECT 1 FROM asset_locations other JOIN libraries l ON l.id = other.library_id "
    "WHERE other.asset_id = al.asset_id AND other.is_current = 1 AND other.library_id <> ?1 "
    "AND l.status = 'active')";

// What has to be known after the rows are gone: the assets whose vectors are dropped, and the
// thumbnail files to delete.
struct RemovalTargets {
    std::vector<std::string> asset_ids;
    std::vector<std::string> thumbnail_paths;
};

// Must run before `remove_library_rows`, which clears the current flags and thumbnail rows that
// these queries read. An asset that is also current in another active library is left out, so
// removing one library does not take shared thumbnails and vectors from the other.
std::expected<RemovalTargets, std::string> collect_removal_targets(const std::string& sqlite_path,
                                                                   const std::string& library_id) {
    auto connection = db::Connection::open(sqlite_path);
    if (!connection) return std::unexpected(connection.error());
    auto assets = connection->prepare(kOwnAssets);
    if (!assets) return std::unexpected(assets.error());
    if (auto bound = assets->bind_all({library_id}); !bound) return std::unexpected(bound.error());
    auto asset_ids = db::read_rows(*assets, [](db::Statement& row) { return row.text(0); });
    if (!asset_ids) return std::unexpected(asset_ids.error());
    auto thumbnails = connection->prepare(
        "SELECT DISTINCT t.thumb_path FROM thumbnails t WHERE t.asset_id IN (" + std::string(kOwnAssets) + ")");
    if (!thumbnails) return std::unexpected(thumbnails.error());
    // One value is enough although ?1 occurs twice in the embedded query: a numbered parameter is
    // bound once for all its uses.
    if (auto bound = thumbnails->bind_all({library_id}); !bound) return std::unexpected(bound.error());
    auto paths = db::read_rows(*thumbnails, [](db::Statement& row) { return row.text(0); });
    if (!paths) return std::unexpected(paths.error());
    return RemovalTargets{.asset_ids = std::move(*asset_ids), .thumbnail_paths = std::move(*paths)};
}

// Marks the library removed and deletes what hangs on its own assets, all in one transaction. The
// library, location and asset rows themselves stay and only change status.
std::expected<void, std::string> remove_library_rows(const std::string& sqlite_path, const std::string& library_id) {
    auto connection = db::Connection::open(sqlite_path);
    if (!connection) return std::unexpected(connection.error());
    auto transaction = db::Transaction::begin(*connection);
    if (!transaction) return std::unexpected(transaction.error());
    constexpr std::string_view kRemovedIds = "SELECT asset_id FROM removed_library_asset_ids";
    // The order matters. The asset ids are saved in a temporary table first, because the query for
    // them finds nothing once the locations are no longer current. The asset update in turn has to
    // follow the location update, since it looks for assets left without a current location. The
    // deletes then work from the saved ids.
    const std::string statements[] = {
        "CREATE TEMP TABLE IF NOT EXISTS removed_library_asset_ids (asset_id TEXT PRIMARY KEY)",
        "DELETE FROM removed_library_asset_ids",
        "INSERT OR IGNORE INTO removed_library_asset_ids (asset_id) " + std::string(kOwnAssets),
        "UPDATE libraries SET status = 'removed', updated_at = datetime('now') WHERE id = ?1",
        "UPDATE asset_locations SET is_current = 0, last_seen_at = datetime('now') WHERE library_id = ?1",
        "UPDATE assets SET status = 'removed', last_seen_at = datetime('now') WHERE NOT EXISTS ("
        "SELECT 1 FROM asset_locations al WHERE al.asset_id = assets.id AND al.is_current = 1)",
        "DELETE FROM thumbnails WHERE asset_id IN (" + std::string(kRemovedIds) + ")",
        "DELETE FROM embeddings WHERE asset_id IN (" + std::string(kRemovedIds) + ")",
        "DELETE FROM index_jobs WHERE asset_id IN (" + std::string(kRemovedIds) + ")",
        "DELETE FROM recent_asset_views WHERE asset_id IN (" + std::string(kRemovedIds) + ")",
        "DELETE FROM collection_assets WHERE asset_id IN (" + std::string(kRemovedIds) + ")",
        "UPDATE error_items SET status = 'resolved', updated_at = datetime('now') "
        "WHERE library_id = ?1 AND status <> 'resolved'",
    };
    for (const std::string& sql : statements) {
        // Prepared one at a time and not all up front: SQLite resolves table names while
        // preparing, so the temporary table must exist before a statement that names it is
        // prepared.
        auto statement = connection->prepare(sql);
        if (!statement) return std::unexpected(statement.error());
        // Several statements take no parameter, and SQLite reports an error when a value is bound
        // to an index the statement does not have.
        if (sql.find("?1") != std::string::npos) {
            if (auto bound = statement->bind_all({library_id}); !bound) return bound;
        }
        if (auto done = statement->execute(); !done) return std::unexpected(done.error());
    }
    return transaction->commit();
}

// Whether `path` lies inside `folder`, both resolved, compared by whole path components.
bool inside_folder(const fs::path& path, const fs::path& folder) {
    // An empty path counts as outside, as does a path that cannot be resolved below, so in doubt a
    // file is kept.
    if (path.empty()) return false;
    std::error_code error;
    // Resolves links and ".." before comparing, and also accepts a path whose last parts do not
    // exist. "/t/thumbs/../x.jpg" becomes "/t/x.jpg" and so is outside "/t/thumbs".
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) return false;
    const fs::path root = fs::weakly_canonical(folder, error);
    if (error) return false;
    auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    // The folder must be used up and the path must have something left. For "/t/thumbs", the path
    // "/t/thumbs/a.jpg" passes, "/t/thumbs2/a.jpg" differs at the second component, and the folder
    // itself has nothing left.
    return root_end == root.end() && path_at != resolved.end();
}

void delete_thumbnail_files(const std::vector<std::string>& paths, const std::string& thumbnails_dir) {
    for (const std::string& path : paths) {
        std::error_code error;
        // The paths come from catalogue rows, so a file is deleted only if it resolves to a place
        // inside the thumbnail folder. Errors are dropped on purpose of the signature: a file that
        // cannot be deleted stays and does not fail the removal.
        if (inside_folder(path, thumbnails_dir) && fs::is_regular_file(path, error)) fs::remove(path, error);
    }
}

}  // namespace

std::string library_path_key(std::string_view path) { return db::library_path_key(path); }

// The paths are added to the known folders and do not replace them. The state is written last,
// after both the store and the summary have succeeded, and an error on the way returns before it
// is touched.
std::expected<std::vector<models::SourceFolder>, std::string> library_choose_folders(
    const std::vector<std::string>& paths, const models::AddLibraryOptions& options, state::AppState& state,
    const models::DatabaseStatus& database_status) {
    auto known = known_folders(state, database_status.sqlite_path);
    if (!known) return std::unexpected(known.error());
    // The strategy comes from the call's options or the default, not from the state as in the
    // other commands here.
    const std::string priority_strategy = options.priorityStrategy.value_or(models::kDefaultPriorityStrategy);
    std::vector<models::SourceFolder> folders = merge_folders(*known, paths);
    if (auto stored = store_library_set(database_status.sqlite_path, folders); !stored) {
        return std::unexpected(stored.error());
    }
    auto summary = db::load_indexing_summary(database_status.sqlite_path, priority_strategy);
    if (!summary) return std::unexpected(summary.error());
    // Folders and summary change under one lock, so a reader never sees the new list with the old
    // summary. The answer is copied under the same lock and matches what was stored.
    return state.with_mut([&](state::InnerState& inner) {
        inner.source_folders = std::move(folders);
        inner.indexing = std::move(*summary);
        return inner.source_folders;
    });
}

// Runs in the order collect, commit, clean up, refresh. Errors in the first two steps end the
// call; the clean-up of files and vectors cannot fail it.
std::expected<models::IndexingRunState, std::string> library_remove_folder_index(
    const std::string& library_id, state::AppState& state, const models::DatabaseStatus& database_status) {
    const std::string priority_strategy = state_priority_strategy(state);
    auto targets = collect_removal_targets(database_status.sqlite_path, library_id);
    if (!targets) return std::unexpected(targets.error());
    if (auto removed = remove_library_rows(database_status.sqlite_path, library_id); !removed) {
        return std::unexpected(removed.error());
    }
    // Comes after the commit because deleted files cannot be rolled back: if the transaction
    // fails, the thumbnails are still there for the rows that stay.
    delete_thumbnail_files(targets->thumbnail_paths, database_status.thumbnails_dir);
    // A library without assets of its own leaves the vector store untouched.
    if (!targets->asset_ids.empty()) {
        // Vectors left behind by a failing shard are unreachable: their assets are gone from the
        // catalogue, so no search answers them.
        (void)vector_store::LocalVectorStore(database_status.vector_store_dir).remove_asset_ids(targets->asset_ids);
    }
    return refresh_indexing_state(state, database_status.sqlite_path, priority_strategy);
}

std::expected<models::IndexingRunState, std::string> library_clean_missing_assets(
    state::AppState& state, const models::DatabaseStatus& database_status) {
    const std::string priority_strategy = state_priority_strategy(state);
    auto connection = db::Connection::open(database_status.sqlite_path);
    if (!connection) return std::unexpected(connection.error());
    // A single statement, which SQLite applies wholly or not at all, so no explicit transaction is
    // opened. A missing asset that still has a current location somewhere is kept.
    auto cleaned = connection->execute(
        "UPDATE assets SET status = 'removed', last_seen_at = datetime('now') WHERE status = 'missing' "
        "AND id NOT IN (SELECT asset_id FROM asset_locations WHERE is_current = 1)");
    if (!cleaned) return std::unexpected(cleaned.error());
    return refresh_indexing_state(state, database_status.sqlite_path, priority_strategy);
}

std::expected<models::IndexingRunState, std::string> library_relocate_folder(
    const std::string& library_id, const std::string& new_path, state::AppState& state,
    const models::DatabaseStatus& database_status) {
    const std::string priority_strategy = state_priority_strategy(state);
    // The catalogue function does the whole move; the state is reloaded only when it succeeded.
    if (auto relocated = db::relocate_library(database_status.sqlite_path, library_id, new_path); !relocated) {
        return std::unexpected(relocated.error());
    }
    return refresh_indexing_state(state, database_status.sqlite_path, priority_strategy);
}

std::expected<models::IndexingRunState, std::string> library_rescan_folder(
    const std::string& library_id, app::AppHandle& app, state::AppState& state,
    const models::DatabaseStatus& database_status, const indexing::IndexingControl& control) {
    // The folder is looked up in the state and not in the catalogue, and copied out so that the
    // lock is free again before the scan starts.
    std::vector<models::SourceFolder> folders = state.with_mut([&](const state::InnerState& inner) {
        std::vector<models::SourceFolder> matching;
        for (const models::SourceFolder& folder : inner.source_folders) {
            if (folder.id == library_id) matching.push_back(folder);
        }
        return matching;
    });
    // Without this test an unknown id would start a scan run over an empty list.
    if (folders.empty()) return std::unexpected(std::string(kLibraryNotFound));
    return start_scan_run(app, state, database_status, control, folders);
}

// Common last step of the commands that change the catalogue without building the folder list
// themselves. The state is replaced only after a successful load, and the answer is the same value
// that was put into it.
std::expected<models::IndexingRunState, std::string> refresh_indexing_state(state::AppState& state,
                                                                            const std::string& sqlite_path,
                                                                            const std::string& priority_strategy) {
    auto reloaded = db::load_indexing_run_state(sqlite_path, priority_strategy);
    if (!reloaded) return std::unexpected(reloaded.error());
    state.replace_indexing_state(*reloaded);
    return reloaded;
}

}  // namespace quistal::commands
