// The command side of scanning: the indexing commands that start, pause and resume a scan run,
// the scan thread a run starts, and the thumbnail pass that follows every successful scan.
//
// A scan run is gated by `IndexingControl`: at most one is active in the process (the library
// watcher shares the gate). Thumbnail passes run one at a time per catalogue, the watcher's
// included: one asked for while another runs follows it. The commands answer at once; the walk
// and the rendering happen on threads started through the application handle, which report
// through events:
//   success: "scan_progress"..., "scan_completed" (after the run has ended, so a new one can
//            begin), then the thumbnail pass's "thumbnail_progress"... and a second
//            "scan_completed" with the state reloaded after the pass;
//   failure: one "job_error" with job id "scan" (or "thumbnail" for a failed pass, which still
//            reloads and reports "scan_completed").
// Whatever a run's work throws is reported the same way as its failure; nothing a run does
// ends the process, except a thread that cannot be started ("failed to spawn thread").
//
// Threads: the commands run on the caller's thread (the shell's command thread) and take the state's lock
// only for single steps, never across a catalogue call or an event. Run threads are counted by
// domain/run_threads.h. `app` must outlive every thread started through it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/app_handle.h"
#include "domain/app_state.h"
#include "domain/records.h"
#include "domain/run_controls.h"

namespace quistal::commands {

inline constexpr std::string_view kScanJobId = "scan";
inline constexpr std::string_view kThumbnailJobId = "thumbnail";

// Picks the folders by `library_ids` (absent: all; an empty list or unknown ids: none). With none
// it answers the current state and touches nothing; otherwise it answers `start_scan_run`.
[[nodiscard]] std::expected<models::IndexingRunState, std::string> indexing_start(
    const std::optional<std::vector<std::string>>& library_ids, app::AppHandle& app,
    state::AppState& state, const models::DatabaseStatus& database_status,
    const indexing::IndexingControl& control);

// Begins a scan run over `folders` (only the selected ones are walked): while a run is active
// it answers the current state and changes nothing; otherwise it queues one scan job per selected
// folder, marks those folders "indexing" / "Scanning", clears the paused flag, starts the scan
// thread and answers the marked state. A failure to queue the jobs ends the new run at once and
// answers the catalogue's text with the state unchanged.
[[nodiscard]] std::expected<models::IndexingRunState, std::string> start_scan_run(
    app::AppHandle& app, state::AppState& state, const models::DatabaseStatus& database_status,
    const indexing::IndexingControl& control, const std::vector<models::SourceFolder>& folders);

// Pauses the active scan run (if any), turns "running" scan jobs "paused" in the catalogue (a
// catalogue failure is dropped), marks the state paused and sends "scan_status_changed"
// ("paused", true). Answers the summary; also when nothing runs.
models::IndexingSummary indexing_pause(app::AppHandle& app, state::AppState& state,
                                       const models::DatabaseStatus& database_status,
                                       const indexing::IndexingControl& control);

// The reverse of `indexing_pause`: "paused" scan jobs become "running", the paused flag is
// cleared (folders shown "paused" become "indexing" only while a run is active) and
// "scan_status_changed" ("indexing", false) is sent. Answers the summary.
models::IndexingSummary indexing_resume(app::AppHandle& app, state::AppState& state,
                                        const models::DatabaseStatus& database_status,
                                        const indexing::IndexingControl& control);

// Asks for one thumbnail pass (at most the generator's default of 5000 images) and returns
// without waiting: it starts at once on a thread of its own, or, while a pass over the catalogue
// runs, as the one follow-up pass after it (ingest/thumbnail_runs.h). Its failure is sent as a
// "job_error" with job id "thumbnail". At its end the folder list and summary (under
// `priority_strategy`) are reloaded into `state` and sent as "scan_completed"; a failed reload
// replaces and sends nothing.
void spawn_thumbnail_generation(app::AppHandle& app, state::AppState& state, const std::string& sqlite_path,
                                const std::string& thumbnails_dir, const std::string& priority_strategy);

}  // namespace quistal::commands
