// The state and settings commands: the page's whole state in one answer, and the choice of model
// profile and runtime provider.
//
// Threads: the command table calls these on the shell's command thread. Each takes the application state's
// lock only for its own single steps, never while it waits for the catalogue.
#pragma once

#include <expected>
#include <string>

#include "domain/app_state.h"
#include "domain/argument_records.h"
#include "domain/records.h"

namespace quistal::commands {

// Reloads the folders and the summary from the catalogue (with the state's priority strategy)
// into the state, then answers the whole state with a copy of `database_status`. The catalogue's
// view replaces the in-memory marks of a starting or paused scan (`isPaused` reads false). A
// failed reload is the answer and leaves the state unchanged.
[[nodiscard]] std::expected<models::InitialAppState, std::string> app_get_initial_state(
    state::AppState& state, const models::DatabaseStatus& database_status);

// Checks the update against the model catalogue (an absent id keeps the current one), stores
// both ids in one transaction, and only then selects them in the state. An unknown id
// ("unknown model profile: ", "unknown runtime provider: ") or a failed write changes nothing,
// neither stored nor in memory.
[[nodiscard]] std::expected<models::ModelRuntimeSettings, std::string> settings_update_model_runtime(
    const models::ModelRuntimeSettingsUpdate& update, state::AppState& state,
    const models::DatabaseStatus& database_status);

}  // namespace quistal::commands
