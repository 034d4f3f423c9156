/*
 * Carries data between the catalogue and the in-memory state in both directions: one command loads
 * the folders and summary into the state and answers a snapshot, the other writes a checked
 * selection out and then adopts it. Each step that can fail comes before the change in memory, and
 * the first error is moved out as the answer, so nothing needs undoing.
 */
#include "commands/state_commands.h"

#include <utility>

#include "catalog/settings.h"
#include "catalog/sqlite.h"
#include "catalog/summary.h"

namespace quistal::commands {

std::expected<models::InitialAppState, std::string> app_get_initial_state(
    state::AppState& state, const models::DatabaseStatus& database_status) {
    // The lambda returns the strategy by value, so this copy outlives the lock and the load below
    // runs without holding it.
    const std::string strategy =
        state.with_mut([](const state::InnerState& inner) { return inner.indexing.priorityStrategy; });
    auto loaded = db::load_indexing_run_state(database_status.sqlite_path, strategy);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    state.replace_indexing_state(std::move(*loaded));
    return state.snapshot(database_status);
}

std::expected<models::ModelRuntimeSettings, std::string> settings_update_model_runtime(
    const models::ModelRuntimeSettingsUpdate& update, state::AppState& state,
    const models::DatabaseStatus& database_status) {
    auto settings = state.validate_runtime_settings(update);
    if (!settings) return std::unexpected(std::move(settings.error()));
    auto connection = db::Connection::open(database_status.sqlite_path);
    if (!connection) return std::unexpected(std::move(connection.error()));
    if (auto stored = db::store_runtime_settings(*connection, *settings); !stored) {
        return std::unexpected(std::move(stored.error()));
    }
    // Both ids were checked against the catalogue above, whose lists never change, so adopting
    // selects exactly these two.
    state.adopt_runtime_settings(settings->selectedDefaultProfileId, settings->selectedRuntimeProviderId);
    return settings;
}

}  // namespace quistal::commands
