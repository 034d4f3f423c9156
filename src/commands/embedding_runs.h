// The embedding run under the page's control: start a run on its own thread, and pause, resume
// or cancel the active one. None of these waits for the run and none answers an error: a refusal
// or a missing run is told by the status and reason of the summary they answer.
//
// The embedding thread reports "embedding_progress" after every image (completed counts only
// written results), then, once the run control has been finished so that a new run can begin,
// "embedding_completed" with the run's summary. A run that fails as a whole, or whose work
// throws, sends "job_error" (job id "embedding") and then "embedding_completed" with status
// "error", failed 1 and the failure text as reason.
//
// Threads: the commands run on the caller's thread (the shell's command thread), read the state under its
// lock in one step and hand the thread copies; only the control and `app` are shared, and `app`
// must outlive the thread. Run threads are counted by domain/run_threads.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "domain/app_handle.h"
#include "domain/app_state.h"
#include "domain/records.h"
#include "domain/run_controls.h"

namespace quistal::commands {

inline constexpr std::string_view kEmbeddingJobId = "embedding";
inline constexpr std::string_view kAlreadyRunningReason = "Semantic indexing is already running.";
inline constexpr std::string_view kNoRunReason = "No semantic indexing job is running.";
inline constexpr std::string_view kNoPausedRunReason = "No paused semantic indexing job is running.";

// Begins a run and starts its thread: "running" with the selected profile id, or, while a run is
// active, "already_running" with a null profile and kAlreadyRunningReason (nothing started).
models::EmbeddingIndexRunSummary start_embedding_run(app::AppHandle& app,
                                                     const models::DatabaseStatus& database_status,
                                                     state::AppState& state,
                                                     const indexing::EmbeddingControl& control);

// Each acts on the active run, sends "embedding_status_changed" in every case and answers the
// summary: pause "paused" (event "paused", true), resume "running", cancel "cancelling" (events
// with false); with no run "idle" and the matching reason (event "idle", false).
models::EmbeddingIndexRunSummary indexing_embed_pause(app::AppHandle& app, state::AppState& state,
                                                      const indexing::EmbeddingControl& control);
models::EmbeddingIndexRunSummary indexing_embed_resume(app::AppHandle& app, state::AppState& state,
                                                       const indexing::EmbeddingControl& control);
models::EmbeddingIndexRunSummary indexing_embed_cancel(app::AppHandle& app, state::AppState& state,
                                                       const indexing::EmbeddingControl& control);

// Sends one "embedding_progress": the counts unchanged, searchable = completed, and the profile
// id the run was started with.
void emit_embedding_progress(events::EventEmitter& app, const std::string& profile_id, std::uint64_t attempted,
                             std::uint64_t completed, std::uint64_t failed, std::uint64_t skipped);

}  // namespace quistal::commands
