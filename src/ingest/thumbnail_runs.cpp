// The one-pass-at-a-time rule: which catalogues have a pass running, the follow-up asked for
// during it, and the run thread of each pass.
#include "ingest/thumbnail_runs.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "catalog/libraries.h"
#include "catalog/summary.h"
#include "domain/run_threads.h"

namespace quistal::thumbnails {
namespace {

constexpr std::string_view kThreadName = "quistal-thumbs";

struct Pass {
    app::AppHandle* app;
    state::AppState* state;
    ThumbnailPassAsk ask;
};

// Catalogue path -> the follow-up asked for while its pass runs (none yet). A catalogue is listed
// exactly while a pass over it runs or is being started.
struct RunningPasses {
    std::mutex mutex;
    std::map<std::string, std::optional<Pass>> running;
};

// Never destroyed: a pass may end while the process exits.
RunningPasses& running_passes() {
    static RunningPasses* const instance = new RunningPasses();
    return *instance;
}

// Folds `ask` into the follow-up: its settings replace the earlier ones, and a report asked for
// by any of them is kept.
void fold_into(std::optional<Pass>& follow_up, Pass ask) {
    if (!ask.ask.failure_job_id && follow_up) ask.ask.failure_job_id = std::move(follow_up->ask.failure_job_id);
    follow_up = std::move(ask);
}

// The follow-up of the pass over `sqlite_path` that is ending, or none, and the catalogue is
// idle again.
std::optional<Pass> take_follow_up(const std::string& sqlite_path) {
    RunningPasses& passes = running_passes();
    const std::lock_guard lock(passes.mutex);
    const auto found = passes.running.find(sqlite_path);
    if (found == passes.running.end()) return std::nullopt;
    std::optional<Pass> next = std::exchange(found->second, std::nullopt);
    if (!next) passes.running.erase(found);
    return next;
}

void release(const std::string& sqlite_path) {
    RunningPasses& passes = running_passes();
    const std::lock_guard lock(passes.mutex);
    passes.running.erase(sqlite_path);
}

void report_failure(const Pass& pass, const std::string& error) {
    if (!pass.ask.failure_job_id) return;
    pass.app->emit(events::JobError{.jobId = *pass.ask.failure_job_id, .assetId = std::nullopt, .error = error});
}

// Stores and sends the libraries and the summary when both load; otherwise does nothing.
void reload_and_announce(const Pass& pass) {
    auto libraries = db::load_libraries(pass.ask.sqlite_path);
    auto summary = db::load_indexing_summary(pass.ask.sqlite_path, pass.ask.priority_strategy);
    if (!libraries || !summary) return;
    models::IndexingRunState reloaded{.sourceFolders = std::move(*libraries), .indexingSummary = std::move(*summary)};
    pass.state->replace_indexing_state(reloaded);
    pass.app->emit(events::ScanCompleted{.sourceFolders = std::move(reloaded.sourceFolders),
                                         .indexingSummary = std::move(reloaded.indexingSummary)});
}

void start_pass(Pass pass);

// Starts the follow-up of the pass over `sqlite_path` that is ending, if one was asked for. Called
// on the ending pass's run thread, which is still counted as live.
void start_follow_up(const std::string& sqlite_path) {
    if (std::optional<Pass> next = take_follow_up(sqlite_path)) start_pass(std::move(*next));
}

// Runs `pass` on a run thread of its own; the catalogue is already listed as running.
void start_pass(Pass pass) {
    const std::string sqlite_path = pass.ask.sqlite_path;
    try {
        // Shared by the work and its failure handler, so the ask is never copied.
        auto shared = std::make_shared<const Pass>(std::move(pass));
        indexing::spawn_run_thread(
            *shared->app, kThreadName, indexing::RunStopper{},
            [shared] {
                const ThumbnailPassAsk& ask = shared->ask;
                auto counts = generate_missing_thumbnails(ask.sqlite_path, ask.thumbnails_dir, std::nullopt,
                                                          *shared->app, ask.environment);
                if (!counts) report_failure(*shared, counts.error());
                reload_and_announce(*shared);
                start_follow_up(ask.sqlite_path);
            },
            [shared](const std::string& error) {
                report_failure(*shared, error);
                reload_and_announce(*shared);
                start_follow_up(shared->ask.sqlite_path);
            });
    } catch (...) {
        // Nothing was started: later asks must still find the catalogue idle.
        release(sqlite_path);
        throw;
    }
}

}  // namespace

void request_thumbnail_pass(app::AppHandle& app, state::AppState& state, ThumbnailPassAsk ask) {
    Pass pass{&app, &state, std::move(ask)};
    {
        RunningPasses& passes = running_passes();
        const std::lock_guard lock(passes.mutex);
        auto [listed, idle] = passes.running.try_emplace(pass.ask.sqlite_path);
        if (!idle) {
            fold_into(listed->second, std::move(pass));
            return;
        }
    }
    start_pass(std::move(pass));
}

}  // namespace quistal::thumbnails
