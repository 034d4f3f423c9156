/*
 * Runs the runtime probe on the profiles, profile id and provider id of the application state, and
 * can reduce the resulting status to its availability flag.
 */
#include "embedding/runtime_readiness.h"

#include "embedding/model_runner.h"

namespace quistal::model_runner {

models::ModelRuntimeStatus probe_selected_runtime(state::AppState& state, const std::string& models_dir) {
    return state.with_mut([&](state::InnerState& inner) {
        return probe_runtime(inner.model_profiles, inner.selected_default_profile_id,
                             inner.selected_runtime_provider_id, models_dir);
    });
}

bool selected_runtime_ready(state::AppState& state, const std::string& models_dir) {
    // Probes again on every call; no earlier result is reused.
    return probe_selected_runtime(state, models_dir).available;
}

}  // namespace quistal::model_runner
