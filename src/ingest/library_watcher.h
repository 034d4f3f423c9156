// The library watcher keeps the catalogue in step with the library folders without the user
// asking. It rescans a library once it has been quiet for 2 s after a file-system change inside
// it, re-checks every library root every 15 s (the first time at once: a root that is back makes
// its library active again, one that has gone is looked for nearby and the library relocated, or
// else marked missing), keeps one recursive folder watch per existing root, and every 600 s (the
// first after 20 s) queues a rescan of every library that is not missing. Rescans share the scan
// run gate with the user's scans: a library stays pending while another scan runs and is tried
// again 2 s later. Each rescan runs the folder scanner on a run thread of its own, started like
// the commands' runs (domain/run_threads.h: what it throws is reported as its failure, and a
// process that exits pauses it like any scan), and is followed by a thumbnail pass, which runs
// one at a time with the commands' passes (ingest/thumbnail_runs.h). The file-system events
// waiting when the watcher looks are handled together: one load of the libraries, one
// transaction of watch-event rows, and one trigger time (that of the batch) for every library
// they touch.
//
// The data folder is never watched, even when it lies inside a library (a user who catalogues
// their home folder): otherwise every catalogue, thumbnail and shard write would trigger a rescan,
// whose writes would trigger the next. A root whose watch went stale (the folder deleted and made
// again, a link pointed elsewhere) is watched again at the next refresh and rescanned, since its
// changes in between were not seen.
//
// Failures of the watcher itself, of a rescan's set-up and of a rescan are sent as "job_error"
// events with the job id "library-watch"; no failure but the file watcher's creation ends the
// watcher. A root that cannot be watched (its own folder refused at the system's watch limit,
// say) is tried again at every refresh. Folders below a watched root that the limit refused, when
// the root was registered or as they appeared, are tried again at every refresh, only they and
// not the whole tree; once any of them is watched the library is rescanned, since what was put
// there meanwhile was not seen. The reason a root cannot be watched, or why folders below it are
// not watched, is sent once per root until the root is watched whole again, and a different
// reason once more, so that the user learns why changes in that library are only picked up by
// the periodic rescan.
//
// Threads: `spawn_library_watcher` is called once, by start-up. The watcher thread owns its file
// watcher, watched set and pending map; it touches `AppState` only through its locked operations
// and holds no lock while it scans, waits or searches. `app`, `state`, and the control's block
// outlive every thread started here (they live as long as the process).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/app_handle.h"
#include "domain/app_records.h"
#include "domain/app_state.h"
#include "domain/run_controls.h"
#include "ingest/scanner.h"
#include "platform/fswatch/fswatch.h"

namespace quistal::library_watcher {

inline constexpr std::string_view kWatcherJobId = "library-watch";
inline constexpr std::string_view kPeriodicRescanKind = "periodic_rescan";
inline constexpr std::string_view kPendingStatus = "pending";

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// The watcher's timing; tests shorten it.
struct WatcherTiming {
    // Longest wait for a file-system result in one turn of the loop.
    std::chrono::milliseconds receive_timeout{300};
    // A pending library is due once this long has passed since its last trigger.
    std::chrono::milliseconds quiet_time{2'000};
    std::chrono::milliseconds refresh_interval{15'000};
    std::chrono::milliseconds first_periodic_rescan{20'000};
    std::chrono::milliseconds periodic_rescan_interval{600'000};
};

using CreateFileWatcher = std::function<std::expected<std::unique_ptr<fswatch::FileWatcher>, std::string>(
    fswatch::Callback callback, fswatch::Options options)>;
using LoadLibraries =
    std::function<std::expected<std::vector<models::SourceFolder>, std::string>(const std::string& sqlite_path)>;

// The folder scanner, with the contract of `scanner::scan_libraries_with_progress`.
using ScanLibraries = std::function<std::expected<models::IndexingRunState, std::string>(
    const std::string& sqlite_path, const std::vector<models::SourceFolder>& folders,
    std::string_view priority_strategy, events::EventEmitter& app, const indexing::IndexingControl& control,
    const scanner::JobStatusCallback& on_job_status)>;

// What the watcher takes from its surroundings; the defaults are the real machine.
struct WatcherEnvironment {
    WatcherTiming timing{};
    // The monotonic clock; none: the steady clock.
    std::function<TimePoint()> now{};
    // None: `fswatch::FileWatcher::create`.
    CreateFileWatcher create_file_watcher{};
    // The home folder of the relocation search, asked at each search; none: `home_folder`.
    std::function<std::optional<std::filesystem::path>()> home{};
    // The library list that file-system events are matched against; none: `db::load_libraries`.
    LoadLibraries load_libraries{};
    // What a rescan runs; none: `scanner::scan_libraries_with_progress`.
    ScanLibraries scan{};
};

// Library id -> monotonic time of its last trigger.
using PendingLibraries = std::unordered_map<std::string, TimePoint>;
// The roots being watched, and what has been reported about those not watched whole.
struct WatchedRoots {
    // Root path texts being watched.
    std::set<std::string> roots{};
    // Root path text -> the reason sent for it, until it is watched whole again.
    std::map<std::string, std::string> reported{};
};

// Starts the watcher thread (fatal "failed to spawn thread" when it cannot start) with its own
// copies of the status, the control and the environment, and returns at once. The thread lives
// as long as the process.
void spawn_library_watcher(app::AppHandle& app, state::AppState& state,
                           const models::DatabaseStatus& database_status,
                           const indexing::IndexingControl& control, WatcherEnvironment environment = {});

// The watcher thread's work, on the calling thread, until `stop` is requested (the spawned
// thread is never stopped). Ends at once, after one "library-watch" error, when the file
// watcher cannot be created.
void run_library_watcher(app::AppHandle& app, state::AppState& state, const models::DatabaseStatus& database_status,
                         const indexing::IndexingControl& control, const WatcherEnvironment& environment,
                         std::stop_token stop);

// What a refresh found: libraries to rescan (made active again, relocated, watched again after
// their watch went stale, or with refused folders watched now), whether any library row changed,
// and the reasons roots cannot be watched whole that have not been sent yet.
struct RefreshOutcome {
    std::vector<std::string> rescan_ids{};
    bool changed = false;
    std::vector<std::string> watch_errors{};

    friend bool operator==(const RefreshOutcome&, const RefreshOutcome&) = default;
};

// Re-checks every library root and brings the watches in line with the roots that exist:
// reappeared roots are marked active, vanished ones relocated (relocation search with `home`) or
// marked missing; each existing root is watched (a failed watch is retried at the next refresh,
// and so are the refused folders of a watched root), and roots no longer wanted are unwatched. A root's reason is answered once, and again only
// after the root was watched whole or when the reason changes. Catalogue failures are ignored.
[[nodiscard]] RefreshOutcome refresh_watches(const std::string& sqlite_path, fswatch::FileWatcher& watcher,
                                             WatchedRoots& watched, const std::optional<std::filesystem::path>& home);

// Marks pending at `now` every library that is not missing and whose root is an existing folder,
// keeping the earlier time of a library already pending, and records a "periodic_rescan" watch
// event row for each. Does nothing when the libraries cannot be loaded.
void queue_periodic_rescan(const std::string& sqlite_path, PendingLibraries& pending, TimePoint now);

// Starts a rescan of one library with `scan` (none: the folder scanner) on a run thread and
// answers true, or answers false at once when a scan run is active. A failure to load the
// libraries or prepare the scan job ends the run and is sent as a "library-watch" error; an
// unknown id ends the run quietly. The rescan's failure, or whatever it throws, ends the run and
// is sent as a "library-watch" error.
bool run_library_resync(app::AppHandle& app, state::AppState& state, const models::DatabaseStatus& database_status,
                        const indexing::IndexingControl& control, std::string_view library_id,
                        const ScanLibraries& scan);

// Asks for a thumbnail pass (ingest/thumbnail_runs.h) whose failure is dropped; after it the
// libraries and the summary are reloaded and, when both load, stored and sent as "scan_completed".
void spawn_thumbnail_refresh(app::AppHandle& app, state::AppState& state, const std::string& sqlite_path,
                             const std::filesystem::path& thumbnails_dir, const std::string& priority_strategy);

// Reloads the libraries and the summary; on success stores them in `state` and emits
// "scan_completed"; on failure does nothing.
void emit_indexing_state_snapshot(events::EventEmitter& app, state::AppState& state,
                                  const models::DatabaseStatus& database_status);

// Emits a "job_error" with the job id "library-watch", no asset id and `message`.
void emit_watcher_error(events::EventEmitter& app, std::string_view message);

}  // namespace quistal::library_watcher
