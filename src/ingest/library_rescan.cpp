// The watcher's rescans: one library through the scan run gate on a run thread of its own, the
// thumbnail pass after it, and the state snapshots and error events they send.
#include <utility>

#include "catalog/libraries.h"
#include "catalog/scan_jobs.h"
#include "catalog/summary.h"
#include "domain/run_threads.h"
#include "ingest/library_watcher.h"
#include "ingest/scan_job_status.h"
#include "ingest/scanner.h"
#include "ingest/thumbnail_runs.h"

namespace quistal::library_watcher {
namespace {

namespace fs = std::filesystem;

std::string priority_strategy_of(state::AppState& state) {
    return state.with_mut([](const state::InnerState& inner) { return inner.indexing.priorityStrategy; });
}

void store_and_announce(events::EventEmitter& app, state::AppState& state, models::IndexingRunState run_state) {
    state.replace_indexing_state(run_state);
    app.emit(events::ScanCompleted{std::move(run_state.sourceFolders), std::move(run_state.indexingSummary)});
}

// Everything a rescan thread needs, copied so that it depends on nothing of its starter.
struct Rescan {
    app::AppHandle* app;
    state::AppState* state;
    indexing::IndexingControl control;
    std::uint64_t run_id;
    std::string sqlite_path;
    std::vector<models::SourceFolder> folders;
    std::string priority_strategy;
    fs::path thumbnails_dir;
    ScanLibraries scan;
};

void run_rescan(const Rescan& rescan) {
    app::AppHandle& app = *rescan.app;
    const std::string& sqlite_path = rescan.sqlite_path;
    const ScanLibraries& scan = rescan.scan ? rescan.scan : ScanLibraries(scanner::scan_libraries_with_progress);
    auto scanned = scan(
        sqlite_path, rescan.folders, rescan.priority_strategy, app, rescan.control,
        [&](std::string_view library_id, std::string_view status, const std::optional<std::string>& message) {
            scanner::report_scan_job_status(sqlite_path, app, library_id, status, message);
        });
    // The gate opens before the end is reported, so that a page answering the end with a scan of
    // its own finds none running.
    if (!scanned) {
        rescan.control.finish_run(rescan.run_id);
        emit_watcher_error(app, scanned.error());
        return;
    }
    // The scan's own answer stands in for whatever cannot be reloaded.
    models::IndexingRunState run_state = std::move(*scanned);
    if (auto summary = db::load_indexing_summary(sqlite_path, rescan.priority_strategy)) {
        run_state.indexingSummary = std::move(*summary);
    }
    if (auto libraries = db::load_libraries(sqlite_path)) run_state.sourceFolders = std::move(*libraries);
    rescan.control.finish_run(rescan.run_id);
    store_and_announce(app, *rescan.state, std::move(run_state));
    spawn_thumbnail_refresh(app, *rescan.state, sqlite_path, rescan.thumbnails_dir, rescan.priority_strategy);
}

}  // namespace

void emit_watcher_error(events::EventEmitter& app, std::string_view message) {
    app.emit(events::JobError{std::string(kWatcherJobId), std::nullopt, std::string(message)});
}

void emit_indexing_state_snapshot(events::EventEmitter& app, state::AppState& state,
                                  const models::DatabaseStatus& database_status) {
    auto run_state = db::load_indexing_run_state(database_status.sqlite_path, priority_strategy_of(state));
    if (run_state) store_and_announce(app, state, std::move(*run_state));
}

void spawn_thumbnail_refresh(app::AppHandle& app, state::AppState& state, const std::string& sqlite_path,
                             const fs::path& thumbnails_dir, const std::string& priority_strategy) {
    thumbnails::request_thumbnail_pass(app, state,
                                       thumbnails::ThumbnailPassAsk{.sqlite_path = sqlite_path,
                                                                    .thumbnails_dir = thumbnails_dir,
                                                                    .priority_strategy = priority_strategy});
}

bool run_library_resync(app::AppHandle& app, state::AppState& state, const models::DatabaseStatus& database_status,
                        const indexing::IndexingControl& control, std::string_view library_id,
                        const ScanLibraries& scan) {
    const indexing::RunStart start = control.begin_run();
    if (!start.started) return false;
    const std::string& sqlite_path = database_status.sqlite_path;
    const std::string priority_strategy = priority_strategy_of(state);

    auto libraries = db::load_libraries(sqlite_path);
    if (!libraries) {
        control.finish_run(start.run_id);
        emit_watcher_error(app, libraries.error());
        return true;
    }
    std::erase_if(*libraries, [&](const models::SourceFolder& library) { return library.id != library_id; });
    if (libraries->empty()) {
        control.finish_run(start.run_id);
        return true;
    }
    if (auto prepared = db::prepare_scan_jobs(sqlite_path, *libraries); !prepared) {
        control.finish_run(start.run_id);
        emit_watcher_error(app, prepared.error());
        return true;
    }
    // Like a user's scan: an exiting process pauses it, and what it throws ends the run and is
    // reported.
    indexing::spawn_run_thread(
        app, "library-rescan", indexing::RunStopper{.scan = control},
        [rescan = Rescan{&app, &state, control, start.run_id, sqlite_path, std::move(*libraries), priority_strategy,
                         fs::path(database_status.thumbnails_dir), scan}] { run_rescan(rescan); },
        [&app, control, run_id = start.run_id](const std::string& error) {
            control.finish_run(run_id);
            emit_watcher_error(app, error);
        });
    return true;
}

}  // namespace quistal::library_watcher
