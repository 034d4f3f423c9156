/*
 * Brings the core from an empty or leftover data folder to a usable state as one straight sequence
 * that stops at the first failure it treats as fatal. The path runs from disk to memory: folder,
 * lock, catalogue, model files and job recovery come first, and then the stored selection and
 * libraries are copied into the application state. Background work is started last, because an
 * embedding run and the watcher use the catalogue and the state that the earlier steps prepared.
 */
#include "app/setup_hook.h"

#include <utility>

#include "app/data_folder_lock.h"
#include "catalog/embedding_jobs.h"
#include "catalog/initialize.h"
#include "catalog/libraries.h"
#include "catalog/scan_jobs.h"
#include "catalog/settings.h"
#include "catalog/summary.h"
#include "commands/embedding_runs.h"
#include "embedding/model_assets.h"
#include "embedding/runtime_readiness.h"
#include "ingest/library_watcher.h"

namespace quistal::app {

namespace {

// Drops the value and keeps only success or the prefixed error, so steps with different result
// types can be checked alike. A caller that needs the value keeps its own result, as
// `database_status` does below.
template <typename T>
std::expected<void, std::string> step(const std::expected<T, std::string>& result, std::string_view prefix) {
    if (result) return {};
    return std::unexpected(std::string(prefix) + result.error());
}

// The libraries and their summary as the catalogue has them; nothing when the libraries cannot
// be read, the default summary when only it cannot.
void load_libraries_into(state::AppState& state, const std::string& sqlite_path) {
    auto libraries = db::load_libraries(sqlite_path);
    if (!libraries) return;
    auto summary = db::load_indexing_summary(sqlite_path, models::kDefaultPriorityStrategy);
    // Replaces the whole run state at once; fields not named here take their defaults.
    state.replace_indexing_state(models::IndexingRunState{
        .sourceFolders = std::move(*libraries),
        .indexingSummary = summary ? std::move(*summary) : models::IndexingSummary{},
    });
}

}  // namespace

std::expected<void, std::string> run_setup_hook(AppHandle& app, commands::ManagedObjects& managed,
                                                const std::expected<std::filesystem::path, std::string>& app_data_dir,
                                                const std::optional<std::filesystem::path>& resource_dir,
                                                LibraryWatching library_watching) {
    state::AppState* state = managed.app_state();
    const auto indexing_control = managed.indexing_control();
    const auto embedding_control = managed.embedding_control();
    if (state == nullptr || !embedding_control || !indexing_control) {
        return std::unexpected("start-up needs the application state and both run controls under management");
    }

    if (!app_data_dir) return std::unexpected("failed to resolve app data dir: " + app_data_dir.error());
    // The folder is made first, as the catalogue's initialisation would make it, so that it can
    // be locked before the catalogue is opened or migrated: no two processes own one data folder.
    if (auto done = step(db::prepare_data_folder(*app_data_dir), "failed to initialize database: "); !done) {
        return done;
    }
    if (auto held = hold_data_folder(*app_data_dir); !held) {
        return std::unexpected("failed to lock data folder: " + held.error().text);
    }
    auto database_status = db::initialize(*app_data_dir);
    if (auto done = step(database_status, "failed to initialize database: "); !done) return done;
    if (resource_dir) {
        auto installed = model_assets::install_bundled_model_assets(*resource_dir, database_status->models_dir);
        if (auto done = step(installed, "failed to install bundled model assets: "); !done) return done;
    }
    const std::string& sqlite_path = database_status->sqlite_path;
    // Both recoveries have to come before any run of this process starts. They tell interrupted
    // jobs by their stored status alone, so run later they would also put back jobs that this
    // process is working on.
    if (auto done = step(db::recover_interrupted_scan_jobs(sqlite_path), "failed to recover interrupted scan jobs: ");
        !done) {
        return done;
    }
    if (auto done = step(db::recover_interrupted_embedding_jobs(sqlite_path),
                         "failed to recover interrupted embedding jobs: ");
        !done) {
        return done;
    }
    managed.manage(*database_status);

    // Adopted before the readiness probe below, which is handed this state to judge the selected
    // runtime.
    if (auto settings = db::load_runtime_settings(sqlite_path)) {
        state->adopt_runtime_settings(settings->selectedDefaultProfileId, settings->selectedRuntimeProviderId);
    }
    load_libraries_into(*state, sqlite_path);

    // Both are evaluated, so the probe runs also when nothing waits.
    const bool images_wait = state->with_mut([](const state::InnerState& inner) { return inner.indexing.pending > 0; });
    const bool runtime_ready = model_runner::selected_runtime_ready(*state, database_status->models_dir);
    // The result is discarded on purpose: a run that cannot start does not make start-up fail.
    if (images_wait && runtime_ready) {
        (void)commands::start_embedding_run(app, *database_status, *state, *embedding_control);
    }
    if (library_watching == LibraryWatching::Start) {
        library_watcher::spawn_library_watcher(app, *state, *database_status, *indexing_control);
    }
    return {};
}

}  // namespace quistal::app
