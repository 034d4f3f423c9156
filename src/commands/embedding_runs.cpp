/*
 * Starts the embedding run on a thread of its own and lets the page pause, resume or cancel the
 * active one. A start claims the run control first, copies what the run needs out of the state,
 * hands the copies to the thread and answers at once. The thread calls the indexer, passes its
 * progress on as events and closes with one completion event, after the control has been released.
 * Pause, resume and cancel share one helper, which acts on the control, sends the status event and
 * builds the answer. The run id given out at the start is handed back to the control when the run
 * ends.
 */
#include "commands/embedding_runs.h"

#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "domain/run_threads.h"
#include "embedding/embedding_indexer.h"

namespace quistal::commands {
namespace {

constexpr std::string_view kRunning = "running";
constexpr std::string_view kPaused = "paused";
constexpr std::string_view kCancelling = "cancelling";
constexpr std::string_view kIdle = "idle";
constexpr std::string_view kError = "error";

// Sets only the profile, status and reason; the other fields keep their defaults. The reason is
// copied into a string of its own, so a caller may pass a view of text that dies after the call.
models::EmbeddingIndexRunSummary summary_of(std::optional<std::string> profile_id, std::string_view status,
                                            std::optional<std::string_view> reason = std::nullopt) {
    return models::EmbeddingIndexRunSummary{
        .modelProfileId = std::move(profile_id),
        .status = std::string(status),
        .reason = reason ? std::optional<std::string>(std::string(*reason)) : std::nullopt,
    };
}

// The id is copied out under the state's lock, so callers hold no reference into the state.
std::string selected_profile_id(state::AppState& state) {
    return state.with_mut([](const state::InnerState& inner) { return inner.selected_default_profile_id; });
}

// What pause, resume and cancel answer and report: the status and paused flag while a run is
// active, and the reason when none is.
struct RunAction {
    std::string_view active_status;
    bool pauses;
    std::string_view idle_reason;
};

// Reads the selected profile, applies `act` to the control (answering whether a run was active),
// reports the new status in every case and answers the matching summary.
template <typename Act>
models::EmbeddingIndexRunSummary act_on_run(app::AppHandle& app, state::AppState& state, Act act,
                                            const RunAction& action) {
    // This is the profile selected at the time of the call, which need not be the one the active
    // run was started with.
    std::string profile_id = selected_profile_id(state);
    // The control is asked exactly once, and its answer decides both the event and the summary, so
    // the two cannot disagree about whether a run was active.
    const bool active = act();
    // With no active run the paused flag is forced to false: a pause that finds no run sends
    // "idle" and false, although its action has `pauses` set.
    app.emit(events::EmbeddingStatusChanged{.status = std::string(active ? action.active_status : kIdle),
                                            .isPaused = active && action.pauses});
    if (!active) return summary_of(std::move(profile_id), kIdle, action.idle_reason);
    return summary_of(std::move(profile_id), action.active_status);
}

// What the embedding thread takes with it: copies, the shared control and the handle.
struct EmbeddingRun {
    // A pointer to the application's handle, not a copy, so the handle has to outlive the thread.
    app::AppHandle* app;
    std::string sqlite_path;
    std::string models_dir;
    std::string vector_store_dir;
    std::vector<models::ModelProfile> profiles;
    std::string profile_id;
    std::string runtime_provider_id;
    std::string priority_strategy;
    // A copy of the control that still reaches the same run, so a pause or cancel asked through
    // the command's control is seen by the thread.
    indexing::EmbeddingControl control;
    std::uint64_t run_id;
};

// Ends a run that failed as a whole: the gate opens first, so that a page answering the end can
// start a new run at once.
void fail_embedding_run(app::AppHandle& app, const indexing::EmbeddingControl& control, std::uint64_t run_id,
                        const std::string& profile_id, const std::string& error) {
    control.finish_run(run_id);
    app.emit(events::JobError{.jobId = std::string(kEmbeddingJobId), .assetId = std::nullopt, .error = error});
    models::EmbeddingIndexRunSummary failed = summary_of(profile_id, kError, error);
    failed.failed = 1;
    app.emit(events::EmbeddingCompleted{.summary = std::move(failed)});
}

// Body of the embedding thread. It ends the run by exactly one of two paths, failure or
// completion, and both release the control before they send the completion event.
void run_embedding(const EmbeddingRun& run) {
    app::AppHandle& app = *run.app;
    // The callback holds references to `app` and `run`; that is enough because the indexer takes
    // it as an argument of the call below, and both outlive that call.
    const embedding_indexer::ProgressCallback on_progress = [&app, &run](std::uint64_t attempted,
                                                                       std::uint64_t completed, std::uint64_t failed,
                                                                       std::uint64_t skipped) {
        emit_embedding_progress(app, run.profile_id, attempted, completed, failed, skipped);
    };
    // Runs on this thread until the work is over. Control and run id go along so that the indexer
    // can follow pause and cancel requests for this very run.
    auto summary = embedding_indexer::index_missing_image_embeddings_with_control(
        run.sqlite_path, run.profiles, run.profile_id, run.runtime_provider_id, run.models_dir,
        run.vector_store_dir, run.priority_strategy, std::nullopt, on_progress, run.control, run.run_id);
    if (!summary) {
        fail_embedding_run(app, run.control, run.run_id, run.profile_id, summary.error());
        return;
    }
    // Released before the event for the same reason as in the failure path: a page that answers
    // the event with a new start must not be told "already_running".
    run.control.finish_run(run.run_id);
    app.emit(events::EmbeddingCompleted{.summary = std::move(*summary)});
}

}  // namespace

// The searchable count follows the written results alone: attempted 10, completed 7, failed 1 and
// skipped 2 give searchable 7.
void emit_embedding_progress(events::EventEmitter& app, const std::string& profile_id, std::uint64_t attempted,
                             std::uint64_t completed, std::uint64_t failed, std::uint64_t skipped) {
    app.emit(events::EmbeddingProgress{
        .attempted = attempted,
        .completed = completed,
        .failed = failed,
        .skipped = skipped,
        .searchable = completed,
        .modelProfileId = profile_id,
    });
}

models::EmbeddingIndexRunSummary start_embedding_run(app::AppHandle& app,
                                                     const models::DatabaseStatus& database_status,
                                                     state::AppState& state,
                                                     const indexing::EmbeddingControl& control) {
    // Claiming the run comes before anything else, so a refused start neither reads the state nor
    // creates a thread. From here on the run must be finished with this id, or later starts stay
    // refused.
    const indexing::RunStart begun = control.begin_run();
    if (!begun.started) return summary_of(std::nullopt, "already_running", kAlreadyRunningReason);

    // All four values are copied in one locked step, so the selected profile belongs to the
    // profile list taken with it even if the settings change right after.
    auto [profiles, profile_id, provider_id, priority_strategy] = state.with_mut([](const state::InnerState& inner) {
        return std::tuple(inner.model_profiles, inner.selected_default_profile_id, inner.selected_runtime_provider_id,
                          inner.indexing.priorityStrategy);
    });
    // The profile id is copied here, not moved, because the failure callback and the answer below
    // still need it.
    EmbeddingRun run{
        .app = &app,
        .sqlite_path = database_status.sqlite_path,
        .models_dir = database_status.models_dir,
        .vector_store_dir = database_status.vector_store_dir,
        .profiles = std::move(profiles),
        .profile_id = profile_id,
        .runtime_provider_id = std::move(provider_id),
        .priority_strategy = std::move(priority_strategy),
        .control = control,
        .run_id = begun.run_id,
    };

    // The work captures `run` by value, as this function returns while the thread is going. The
    // second callback has its own copies of the control, run id and profile id, so it can close
    // the run when the work throws and never reaches its own ending.
    indexing::spawn_run_thread(
        app, "quistal-embed", indexing::RunStopper{.embedding = control}, [run] { run_embedding(run); },
        [&app, control, run_id = begun.run_id, profile_id](const std::string& error) {
            fail_embedding_run(app, control, run_id, profile_id, error);
        });
    // Tells only that the run was begun; how it went reaches the page through events, which may
    // even arrive before this answer is read.
    return summary_of(profile_id, kRunning);
}

models::EmbeddingIndexRunSummary indexing_embed_pause(app::AppHandle& app, state::AppState& state,
                                                      const indexing::EmbeddingControl& control) {
    return act_on_run(app, state, [&] { return control.pause(); }, {kPaused, true, kNoRunReason});
}

models::EmbeddingIndexRunSummary indexing_embed_resume(app::AppHandle& app, state::AppState& state,
                                                       const indexing::EmbeddingControl& control) {
    // False from the control is answered with the reason that speaks of a paused run, unlike pause
    // and cancel, which say that no run exists.
    return act_on_run(app, state, [&] { return control.resume(); }, {kRunning, false, kNoPausedRunReason});
}

models::EmbeddingIndexRunSummary indexing_embed_cancel(app::AppHandle& app, state::AppState& state,
                                                       const indexing::EmbeddingControl& control) {
    // The answer is "cancelling" and not an end state: the thread still has to stop, and it sends
    // the completion event itself.
    return act_on_run(app, state, [&] { return control.cancel(); }, {kCancelling, false, kNoRunReason});
}

}  // namespace quistal::commands
