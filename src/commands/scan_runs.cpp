/*
 * Starts, runs, pauses and resumes folder scans. A start takes the run gate, writes the scan jobs,
 * marks the folders in the state and answers at once; a thread then scans, stores the result,
 * emits the completion event and asks for thumbnails. The run id from begin_run travels with the
 * run, and success and failure alike give it back through finish_run. Pause and resume change the
 * gate, the catalogue's jobs and the state, in that order, before emitting their event.
 */
#include "commands/scan_runs.h"

#include <set>
#include <utility>

#include "catalog/ids.h"
#include "catalog/libraries.h"
#include "catalog/scan_jobs.h"
#include "catalog/sqlite.h"
#include "catalog/summary.h"
#include "domain/run_threads.h"
#include "ingest/scan_job_status.h"
#include "ingest/scanner.h"
#include "ingest/thumbnail_runs.h"

namespace quistal::commands {
namespace {

constexpr std::string_view kIndexingStatus = "indexing";
constexpr std::string_view kScanningLabel = "Scanning";

void emit_job_error(app::AppHandle& app, std::string_view job_id, const std::string& error) {
    app.emit(events::JobError{.jobId = std::string(job_id), .assetId = std::nullopt, .error = error});
}

// Ends a scan run that failed as a whole: the gate opens, the page hears of it, nothing is
// reloaded and no thumbnail pass follows.
void fail_scan_run(app::AppHandle& app, const indexing::IndexingControl& control, std::uint64_t run_id,
                   const std::string& error) {
    control.finish_run(run_id);
    emit_job_error(app, kScanJobId, error);
}

// What the scan thread needs after start_scan_run has returned: paths, folders and strategy are
// copies, while app and state are borrowed and must outlive the thread.
struct ScanRun {
    app::AppHandle* app;
    state::AppState* state;
    std::string sqlite_path;
    std::string thumbnails_dir;
    std::vector<models::SourceFolder> folders;
    std::string priority_strategy;
    indexing::IndexingControl control;
    std::uint64_t run_id;
};

void run_scan(const ScanRun& run) {
    app::AppHandle& app = *run.app;
    const std::string& sqlite_path = run.sqlite_path;
    const scanner::JobStatusCallback on_job_status = [&](std::string_view library_id, std::string_view status,
                                                         const std::optional<std::string>& message) {
        scanner::report_scan_job_status(sqlite_path, app, library_id, status, message);
    };
    auto scanned = scanner::scan_libraries_with_progress(sqlite_path, run.folders, run.priority_strategy, app,
                                                         run.control, on_job_status);
    if (!scanned) {
        fail_scan_run(app, run.control, run.run_id, scanned.error());
        return;
    }
    // The catalogue's view replaces the scanner's where it can be read; the scanner's own answer
    // is the fallback.
    if (auto summary = db::load_indexing_summary(sqlite_path, run.priority_strategy)) {
        // Each of the two reloads stands alone: if only the folder list can be read, the summary
        // stays the scanner's.
        scanned->indexingSummary = std::move(*summary);
    }
    if (auto folders = db::load_libraries(sqlite_path)) scanned->sourceFolders = std::move(*folders);
    // The gate is released and the state replaced before the event goes out, so a page that reacts
    // to it by asking for the state finds the finished lists, and this run no longer blocks a new
    // scan.
    run.control.finish_run(run.run_id);
    run.state->replace_indexing_state(*scanned);
    app.emit(events::ScanCompleted{.sourceFolders = scanned->sourceFolders,
                                   .indexingSummary = scanned->indexingSummary});
    // Reached only after a successful scan, and with the strategy captured at the start, even if
    // the state's has changed since.
    spawn_thumbnail_generation(app, *run.state, sqlite_path, run.thumbnails_dir, run.priority_strategy);
}

// Moves the scan jobs of type "scan_library" from one status to another; a failure is dropped,
// since the run control and the state carry the pause on their own.
void move_scan_jobs(const std::string& sqlite_path, std::string_view from, std::string_view to) {
    auto connection = db::Connection::open(sqlite_path);
    if (!connection) return;
    (void)connection->execute(
        "UPDATE index_jobs SET status = ?3, updated_at = datetime('now') WHERE job_type = ?1 AND status = ?2",
        {db::kScanJobType, from, to});
}

}  // namespace

std::expected<models::IndexingRunState, std::string> indexing_start(
    const std::optional<std::vector<std::string>>& library_ids, app::AppHandle& app, state::AppState& state,
    const models::DatabaseStatus& database_status, const indexing::IndexingControl& control) {
    const std::vector<models::SourceFolder> chosen = state.folders_by_ids(library_ids);
    // An empty choice is a success that answers the current state, with the gate and the jobs
    // untouched.
    if (chosen.empty()) return state.indexing_run_state();
    return start_scan_run(app, state, database_status, control, chosen);
}

std::expected<models::IndexingRunState, std::string> start_scan_run(
    app::AppHandle& app, state::AppState& state, const models::DatabaseStatus& database_status,
    const indexing::IndexingControl& control, const std::vector<models::SourceFolder>& folders) {
    // Taken before anything is written, so a call refused by the gate prepares no jobs and marks
    // no folders. Once it has started, an early return must call finish_run, or the gate stays
    // held.
    const indexing::RunStart begun = control.begin_run();
    if (!begun.started) return state.indexing_run_state();

    // Copies the list and the strategy in one step; the marks below are made on the copy and reach
    // the state through replace_indexing_state.
    auto [known, priority_strategy] = state.with_mut([](const state::InnerState& inner) {
        return std::pair(inner.source_folders, inner.indexing.priorityStrategy);
    });
    // No folder has been marked yet, so a failure only releases the gate, and its text goes to the
    // caller instead of out as an event.
    if (auto prepared = db::prepare_scan_jobs(database_status.sqlite_path, folders); !prepared) {
        control.finish_run(begun.run_id);
        return std::unexpected(prepared.error());
    }

    std::set<std::string> chosen_ids;
    for (const models::SourceFolder& folder : folders) chosen_ids.insert(folder.id);
    // Only folders both selected and chosen are marked; the rest stay in the list unchanged. With
    // A and C selected, B not, and A and B chosen, only A shows "Scanning", though the scan is
    // still given both A and B.
    for (models::SourceFolder& folder : known) {
        if (folder.selected && chosen_ids.contains(folder.id)) {
            folder.status = kIndexingStatus;
            folder.sizeLabel = kScanningLabel;
        }
    }
    // A new run clears an earlier pause, and the summary is copied in the same step so that the
    // answer agrees with the state.
    models::IndexingSummary summary = state.with_mut([](state::InnerState& inner) {
        inner.indexing.isPaused = false;
        return inner.indexing;
    });
    models::IndexingRunState marked{.sourceFolders = std::move(known), .indexingSummary = std::move(summary)};
    state.replace_indexing_state(marked);

    ScanRun run{
        .app = &app,
        .state = &state,
        .sqlite_path = database_status.sqlite_path,
        .thumbnails_dir = database_status.thumbnails_dir,
        .folders = folders,
        .priority_strategy = std::move(priority_strategy),
        .control = control,
        .run_id = begun.run_id,
    };
    // The failure callback may run after this function has returned, so it holds its own copy of
    // the control and the run id; the copied control still refers to the same gate.
    indexing::spawn_run_thread(
        app, "quistal-scan", indexing::RunStopper{.scan = control}, [run] { run_scan(run); },
        [&app, control, run_id = begun.run_id](const std::string& error) {
            fail_scan_run(app, control, run_id, error);
        });
    // Answers the marks made above, not the result, which the page gets later with ScanCompleted.
    return marked;
}

void spawn_thumbnail_generation(app::AppHandle& app, state::AppState& state, const std::string& sqlite_path,
                                const std::string& thumbnails_dir, const std::string& priority_strategy) {
    thumbnails::request_thumbnail_pass(app, state,
                                       thumbnails::ThumbnailPassAsk{.sqlite_path = sqlite_path,
                                                                    .thumbnails_dir = thumbnails_dir,
                                                                    .priority_strategy = priority_strategy,
                                                                    .failure_job_id = std::string(kThumbnailJobId)});
}

models::IndexingSummary indexing_pause(app::AppHandle& app, state::AppState& state,
                                       const models::DatabaseStatus& database_status,
                                       const indexing::IndexingControl& control) {
    (void)control.pause();
    // Selects by job type and status alone, so running scan jobs of every library are moved, while
    // jobs in another status stay as they are.
    move_scan_jobs(database_status.sqlite_path, "running", "paused");
    models::IndexingSummary summary = state.set_indexing_paused(true, control.is_running());
    app.emit(events::ScanStatusChanged{.status = "paused", .isPaused = true});
    return summary;
}

models::IndexingSummary indexing_resume(app::AppHandle& app, state::AppState& state,
                                        const models::DatabaseStatus& database_status,
                                        const indexing::IndexingControl& control) {
    (void)control.resume();
    // The reverse of the pause: every paused scan job becomes "running" again, whichever run or
    // library it belongs to.
    move_scan_jobs(database_status.sqlite_path, "paused", "running");
    models::IndexingSummary summary = state.set_indexing_paused(false, control.is_running());
    // The page is told "indexing", although the job rows in the catalogue say "running".
    app.emit(events::ScanStatusChanged{.status = std::string(kIndexingStatus), .isPaused = false});
    return summary;
}

}  // namespace quistal::commands
