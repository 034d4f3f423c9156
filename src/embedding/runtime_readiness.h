// The readiness of the selected model runtime, as the application state sees it: the probe of
// the selected profile and provider run while the state's lock is held, so that the selection
// cannot change between reading it and judging it.
//
// Any thread; each call holds the state's lock for the probe's file-metadata reads, and takes
// no other lock.
#pragma once

#include <string>

#include "domain/app_state.h"
#include "domain/model_records.h"

namespace quistal::model_runner {

// The whole status of the selected profile and provider with the models in `models_dir`.
[[nodiscard]] models::ModelRuntimeStatus probe_selected_runtime(state::AppState& state,
                                                                const std::string& models_dir);

// Whether that status is available.
[[nodiscard]] bool selected_runtime_ready(state::AppState& state, const std::string& models_dir);

}  // namespace quistal::model_runner
