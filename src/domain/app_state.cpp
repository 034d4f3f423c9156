/*
 * Keeps the folders, indexing summary, model catalogue and selection behind one mutex. The
 * functions in steps work on the bare fields and take no lock, while the AppState methods of the
 * same names run them through with_mut. Taking the lock also checks the poison flag, so fields
 * that a failed step left half changed are never read again. The constructor fills the lists and
 * the default selection, against which later ids are checked.
 */
#include "domain/app_state.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>
#include <system_error>

#include "domain/model_catalog.h"

namespace quistal::state {
namespace {

// Aborts instead of throwing, because the state can no longer be trusted by any caller and an
// exception could be caught and ignored.
[[noreturn]] void fatal_poisoned() {
    std::fputs("app state lock poisoned\n", stderr);
    std::abort();
}

template <typename Item>
bool lists_id(const std::vector<Item>& items, const std::string& id) {
    return std::any_of(items.begin(), items.end(), [&](const Item& item) { return item.id == id; });
}

}  // namespace

namespace steps {

// Walks the state's folders, not the ids, which is what keeps the state's order and makes repeats
// harmless. With folders a, b, c and ids b, a, b, x the answer is a, b.
std::vector<models::SourceFolder> folders_by_ids(const InnerState& inner,
                                                 const std::optional<std::vector<std::string>>& ids) {
    if (!ids) return inner.source_folders;
    // The set holds views into the caller's texts, which stay alive for the whole call, so no id
    // is copied.
    const std::set<std::string_view> wanted(ids->begin(), ids->end());
    std::vector<models::SourceFolder> chosen;
    if (wanted.empty()) return chosen;
    for (const models::SourceFolder& folder : inner.source_folders) {
        if (wanted.contains(folder.id)) chosen.push_back(folder);
    }
    return chosen;
}

// Each id is judged alone: an unknown profile id does not stop a listed provider id from being
// adopted.
void adopt_runtime_settings(InnerState& inner, const std::string& profile_id, const std::string& provider_id) {
    if (lists_id(inner.model_profiles, profile_id)) inner.selected_default_profile_id = profile_id;
    if (lists_id(inner.runtime_providers, provider_id)) inner.selected_runtime_provider_id = provider_id;
}

std::expected<models::ModelRuntimeSettings, std::string> validate_runtime_settings(
    const InnerState& inner, const models::ModelRuntimeSettingsUpdate& update) {
    models::ModelRuntimeSettings settings;
    // The current id fills the gap when the update has none. Only an id that the update brings is
    // looked up below, since the current one is already a listed id.
    settings.selectedDefaultProfileId = update.selectedDefaultProfileId.value_or(inner.selected_default_profile_id);
    if (update.selectedDefaultProfileId && !lists_id(inner.model_profiles, *update.selectedDefaultProfileId)) {
        return std::unexpected("unknown model profile: " + *update.selectedDefaultProfileId);
    }
    settings.selectedRuntimeProviderId =
        update.selectedRuntimeProviderId.value_or(inner.selected_runtime_provider_id);
    if (update.selectedRuntimeProviderId && !lists_id(inner.runtime_providers, *update.selectedRuntimeProviderId)) {
        return std::unexpected("unknown runtime provider: " + *update.selectedRuntimeProviderId);
    }
    return settings;
}

// Updates are applied in order, so of two for one scenario the later wins. Profile ids are stored
// unchecked here; resolve_search_profile handles a primary profile that the catalogue does not
// list.
std::vector<models::ScenarioRoute> apply_route_updates(InnerState& inner,
                                                       const std::vector<models::ModelRouteUpdate>& updates) {
    for (const models::ModelRouteUpdate& update : updates) {
        const auto route = std::find_if(inner.scenario_routes.begin(), inner.scenario_routes.end(),
                                        [&](const models::ScenarioRoute& r) { return r.scenario == update.scenario; });
        if (route == inner.scenario_routes.end()) continue;
        route->primaryProfile = update.primaryProfileId;
        route->fallbackProfile = update.fallbackProfileId;
        route->enabled = update.enabled;
    }
    return inner.scenario_routes;
}

// An override shuts out the scenario even when it is not listed: with an unknown override and a
// scenario whose route names a listed profile, the answer is the selected profile, not the
// route's.
SearchProfileChoice resolve_search_profile(const InnerState& inner, const std::optional<std::string>& scenario,
                                           const std::optional<std::string>& profile_override) {
    std::string candidate = inner.selected_default_profile_id;
    if (profile_override) {
        candidate = *profile_override;
    } else if (scenario) {
        // The enabled test is part of the search, so a disabled route is passed over and a later
        // enabled one for the same scenario can still match. Without a match the selected profile
        // stays the candidate.
        const auto route = std::find_if(
            inner.scenario_routes.begin(), inner.scenario_routes.end(),
            [&](const models::ScenarioRoute& r) { return r.scenario == *scenario && r.enabled; });
        if (route != inner.scenario_routes.end()) candidate = route->primaryProfile;
    }
    SearchProfileChoice choice;
    choice.model_profiles = inner.model_profiles;
    choice.profile_id = lists_id(inner.model_profiles, candidate) ? candidate : inner.selected_default_profile_id;
    choice.runtime_provider_id = inner.selected_runtime_provider_id;
    return choice;
}

}  // namespace steps

// The lock is taken in the body, not in the initialiser list, so that a system_error from the
// mutex is caught here. The poison flag is read only after the mutex is held, and with_mut sets it
// while still holding it, so a plain bool is enough.
AppState::Locked::Locked(AppState& state) {
    try {
        lock_ = std::unique_lock<std::mutex>(state.mutex_);
    } catch (const std::system_error&) {
        fatal_poisoned();
    }
    if (state.poisoned_) fatal_poisoned();
}

// The fields are filled without the lock, because no other thread can reach an object still under
// construction.
AppState::AppState() {
    inner_.model_profiles = model_catalog::model_profiles();
    inner_.scenario_routes = model_catalog::scenario_routes();
    inner_.runtime_providers = model_catalog::runtime_providers();
    inner_.selected_default_profile_id = model_catalog::kDefaultProfileId;
    inner_.selected_runtime_provider_id = model_catalog::kDefaultRuntimeProviderId;
}

models::IndexingRunState AppState::indexing_run_state() {
    // Both parts are copied in one locked step, so the folders and the summary belong to the same
    // moment.
    return with_mut([](InnerState& inner) { return models::IndexingRunState{inner.source_folders, inner.indexing}; });
}

models::IndexingSummary AppState::set_indexing_paused(bool paused, bool restore) {
    return with_mut([&](InnerState& inner) {
        inner.indexing.isPaused = paused;
        // Only the status is compared, so a paused library's folder resumes as well.
        const char* from = nullptr;
        const char* to = nullptr;
        if (paused) {
            from = "indexing";
            to = "paused";
        } else if (restore) {
            from = "paused";
            to = "indexing";
        }
        if (from != nullptr) {
            for (models::SourceFolder& folder : inner.source_folders) {
                if (folder.status == from) folder.status = to;
            }
        }
        return inner.indexing;
    });
}

// The record is taken by value and its parts are moved in, so a caller that passes an rvalue pays
// for no copy of the folder list while the lock is held.
void AppState::replace_indexing_state(models::IndexingRunState state) {
    with_mut([&](InnerState& inner) {
        inner.source_folders = std::move(state.sourceFolders);
        inner.indexing = std::move(state.indexingSummary);
    });
}

models::InitialAppState AppState::snapshot(const models::DatabaseStatus& database_status) {
    return with_mut([&](InnerState& inner) {
        models::InitialAppState initial;
        initial.sourceFolders = inner.source_folders;
        initial.indexingSummary = inner.indexing;
        initial.modelProfiles = inner.model_profiles;
        initial.scenarioRoutes = inner.scenario_routes;
        initial.runtimeProviders = inner.runtime_providers;
        initial.selectedDefaultProfileId = inner.selected_default_profile_id;
        initial.selectedRuntimeProviderId = inner.selected_runtime_provider_id;
        initial.databaseStatus = database_status;
        return initial;
    });
}

// This and the following methods only add the lock. Inside a with_mut step call the function in
// steps instead, because the mutex is not recursive and must not be locked twice by one thread.
std::vector<models::SourceFolder> AppState::folders_by_ids(const std::optional<std::vector<std::string>>& ids) {
    return with_mut([&](InnerState& inner) { return steps::folders_by_ids(inner, ids); });
}

void AppState::adopt_runtime_settings(const std::string& profile_id, const std::string& provider_id) {
    with_mut([&](InnerState& inner) { steps::adopt_runtime_settings(inner, profile_id, provider_id); });
}

std::expected<models::ModelRuntimeSettings, std::string> AppState::validate_runtime_settings(
    const models::ModelRuntimeSettingsUpdate& update) {
    return with_mut([&](InnerState& inner) { return steps::validate_runtime_settings(inner, update); });
}

std::vector<models::ScenarioRoute> AppState::apply_route_updates(const std::vector<models::ModelRouteUpdate>& updates) {
    return with_mut([&](InnerState& inner) { return steps::apply_route_updates(inner, updates); });
}

SearchProfileChoice AppState::resolve_search_profile(const std::optional<std::string>& scenario,
                                                     const std::optional<std::string>& profile_override) {
    return with_mut([&](InnerState& inner) { return steps::resolve_search_profile(inner, scenario, profile_override); });
}

}  // namespace quistal::state
