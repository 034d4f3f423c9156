// The watcher's periodic checks: the roots and their watches every refresh, and the queue of
// periodic rescans.
#include <algorithm>

#include "catalog/ids.h"
#include "catalog/libraries.h"
#include "ingest/library_watcher.h"
#include "ingest/path_components.h"
#include "ingest/relocation.h"

namespace quistal::library_watcher {
namespace {

namespace fs = std::filesystem;

// Brings one library's row in line with its root: active again, relocated, or missing. Answers
// whether the library should be rescanned.
bool check_root(const std::string& sqlite_path, const models::SourceFolder& library,
                const std::optional<fs::path>& home, bool& changed) {
    if (is_existing_folder(fs::path(library.path))) {
        if (library.status != "missing") return false;
        auto activated = db::mark_library_active(sqlite_path, library.id);
        if (activated && *activated) {
            changed = true;
            return true;
        }
        return false;
    }
    if (auto found = find_relocated_library_root(sqlite_path, library.id, fs::path(library.path), home)) {
        if (db::relocate_library(sqlite_path, library.id, *found)) {
            changed = true;
            return true;
        }
    }
    auto marked = db::mark_library_missing(sqlite_path, library.id);
    if (marked && *marked) changed = true;
    return false;
}

void add_rescan(std::vector<std::string>& rescan_ids, const std::string& id) {
    if (std::ranges::find(rescan_ids, id) == rescan_ids.end()) rescan_ids.push_back(id);
}

// Watches one existing root unless it is watched already, and tries again the folders of a
// watched root that were refused (at the watch limit, say), never the whole tree. Answers why it
// is not watched whole: the watch failed, or folders below it could not be watched.
std::optional<std::string> watch_whole(fswatch::FileWatcher& watcher, WatchedRoots& watched,
                                       const models::SourceFolder& library, std::vector<std::string>& rescan_ids) {
    const fs::path root(library.path);
    // A watched path whose folder is not the one watched (deleted and made again, or a link
    // pointed elsewhere) is watched afresh, and rescanned for what was missed meanwhile.
    const bool stale = watched.roots.contains(library.path) && !watcher.watch_is_current(root);
    if (watched.roots.contains(library.path) && !stale) {
        // What was put in the refused folders before they were watched is found by one rescan.
        if (watcher.fill_watch_gap(root)) add_rescan(rescan_ids, library.id);
        return watcher.watch_gap(root);
    }
    watched.roots.erase(library.path);
    if (auto watching = watcher.watch(root); !watching) return std::move(watching.error());
    watched.roots.insert(library.path);
    if (stale) add_rescan(rescan_ids, library.id);
    return watcher.watch_gap(root);
}

// The watch limit hit at any folder of a root is one cause: its text names the root, so it is
// sent once until the root is watched whole again.
void report_once(WatchedRoots& watched, const std::string& root, std::string reason,
                 std::vector<std::string>& errors) {
    auto [entry, first] = watched.reported.try_emplace(root, reason);
    if (!first && entry->second == reason) return;
    entry->second = reason;
    errors.push_back(std::move(reason));
}

}  // namespace

RefreshOutcome refresh_watches(const std::string& sqlite_path, fswatch::FileWatcher& watcher, WatchedRoots& watched,
                               const std::optional<fs::path>& home) {
    RefreshOutcome outcome;
    auto libraries = db::load_libraries(sqlite_path);
    if (!libraries) return outcome;
    for (const models::SourceFolder& library : *libraries) {
        if (check_root(sqlite_path, library, home, outcome.changed)) outcome.rescan_ids.push_back(library.id);
    }
    if (outcome.changed) {
        // An empty list drops every watch until the next refresh.
        libraries = db::load_libraries(sqlite_path);
        if (!libraries) libraries.emplace();
    }

    std::set<std::string> wanted;
    for (const models::SourceFolder& library : *libraries) {
        const fs::path root(library.path);
        if (!is_existing_folder(root)) continue;
        wanted.insert(library.path);
        if (auto reason = watch_whole(watcher, watched, library, outcome.rescan_ids)) {
            report_once(watched, library.path, std::move(*reason), outcome.watch_errors);
        } else {
            watched.reported.erase(library.path);
        }
    }
    for (auto root = watched.roots.begin(); root != watched.roots.end();) {
        if (wanted.contains(*root)) {
            ++root;
            continue;
        }
        [[maybe_unused]] auto ignored = watcher.unwatch(fs::path(*root));
        root = watched.roots.erase(root);
    }
    return outcome;
}

void queue_periodic_rescan(const std::string& sqlite_path, PendingLibraries& pending, TimePoint now) {
    auto libraries = db::load_libraries(sqlite_path);
    if (!libraries) return;
    for (const models::SourceFolder& library : *libraries) {
        if (library.status == "missing" || !is_existing_folder(fs::path(library.path))) continue;
        [[maybe_unused]] auto recorded = db::record_library_watch_event(sqlite_path, library.id, library.path,
                                                                        kPeriodicRescanKind, kPendingStatus);
        pending.try_emplace(library.id, now);
    }
}

}  // namespace quistal::library_watcher
