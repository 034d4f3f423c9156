// Thumbnail passes as runs of the process, at most one at a time per catalogue. A scan's end, a
// retry of failed thumbnails and the library watcher's rescans all ask for passes here. An ask
// made while a pass runs starts nothing beside it (the two would load the same work list and
// render the same images on two pools of workers); every such ask is folded into one follow-up
// pass, which starts as the running pass ends and loads its work list afresh, so whatever was
// asked for meanwhile is made by it.
//
// Each pass runs on a run thread of its own (domain/run_threads.h): counted as a live run, and
// its follow-up is started before it leaves the register, so `wait_for_idle_runs` never returns
// between the two; whatever a pass throws is caught and treated as its failure. After each pass,
// failed or not, the libraries and the summary are reloaded and, when both load, stored in the
// state and sent as "scan_completed".
//
// Failure reports: an ask names the job id under which a failed pass is sent as "job_error"
// (the commands' "thumbnail"), or none, and the failure is dropped (the watcher's passes). A
// follow-up pass reports its failure when any ask it serves named a job id, under the latest
// one: a command's ask keeps its report even when it is folded into a pass with the watcher's.
//
// Threads: `request_thumbnail_pass` may be called from any thread and returns at once. `app` and
// `state` outlive every pass (they live as long as the process); the passes' bookkeeping is
// never destroyed, so a pass may end while the process exits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "domain/app_handle.h"
#include "domain/app_state.h"
#include "ingest/thumbnails.h"

namespace quistal::thumbnails {

// One ask for a pass.
struct ThumbnailPassAsk {
    // The catalogue: passes over one catalogue run one at a time.
    std::string sqlite_path;
    std::filesystem::path thumbnails_dir;
    // The strategy of the summary reloaded after the pass.
    std::string priority_strategy;
    // The job id of the "job_error" that reports a failed pass; none: the failure is dropped.
    std::optional<std::string> failure_job_id{};
    ThumbnailPassEnvironment environment{};
};

// Starts a pass now when none runs over the catalogue; otherwise folds the ask into the one
// follow-up pass (the latest ask's settings), which starts when the running pass ends. A thread
// that cannot be started ends the process, as `AppHandle::spawn_thread` says.
void request_thumbnail_pass(app::AppHandle& app, state::AppState& state, ThumbnailPassAsk ask);

}  // namespace quistal::thumbnails
