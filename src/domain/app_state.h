// The one process-wide, in-memory application state: the library list as the page sees it, the
// indexing summary, the built-in model catalogue and the selected profile and provider.
//
// Nothing in it is written to disk; the catalogue keeps the durable data and the commands copy
// between the two. The catalogue lists never change in length or order (only route contents
// change, in memory), and the selected ids only ever become ids those lists hold.
//
// Threads: any thread. Every operation takes the state's single lock for its own duration and
// answers copies, so callers work without it; a step given to `with_mut` must not take another
// of the system's locks or touch the catalogue. When a thread fails (a step ends by an exception)
// while holding the lock, the lock is poisoned and every later operation is fatal: the process
// ends with "app state lock poisoned".
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "domain/argument_records.h"
#include "domain/records.h"

namespace quistal::state {

// The fields behind the lock.
struct InnerState {
    std::vector<models::SourceFolder> source_folders{};
    models::IndexingSummary indexing{};
    std::vector<models::ModelProfile> model_profiles{};
    std::vector<models::ScenarioRoute> scenario_routes{};
    std::vector<models::RuntimeProvider> runtime_providers{};
    std::string selected_default_profile_id{};
    std::string selected_runtime_provider_id{};
};

// The profile a search uses, with what the runner needs besides.
struct SearchProfileChoice {
    std::vector<models::ModelProfile> model_profiles{};
    std::string profile_id{};
    std::string runtime_provider_id{};

    friend bool operator==(const SearchProfileChoice&, const SearchProfileChoice&) = default;
};

// The named steps on the fields themselves, for callers that combine them with other reads in
// one `with_mut`. Each `AppState` method of the same name runs it under the lock.
namespace steps {

// All folders without ids; none for an empty list; otherwise the folders whose id is listed,
// in the state's order (unknown and repeated ids have no effect).
[[nodiscard]] std::vector<models::SourceFolder> folders_by_ids(const InnerState& inner,
                                                               const std::optional<std::vector<std::string>>& ids);

// Adopts each stored id that the catalogue lists; an unknown one is dropped silently.
void adopt_runtime_settings(InnerState& inner, const std::string& profile_id, const std::string& provider_id);

// The selection an update would give, checked against the catalogue ("unknown model profile: ",
// "unknown runtime provider: "); the profile is checked first. Changes nothing.
[[nodiscard]] std::expected<models::ModelRuntimeSettings, std::string> validate_runtime_settings(
    const InnerState& inner, const models::ModelRuntimeSettingsUpdate& update);

// Applies each update to the first route of its scenario (unknown scenarios are dropped) and
// answers all routes.
[[nodiscard]] std::vector<models::ScenarioRoute> apply_route_updates(InnerState& inner,
                                                                     const std::vector<models::ModelRouteUpdate>& updates);

// The override, else the primary profile of the scenario's enabled route, else the selected
// profile; a candidate the catalogue does not list gives way to the selected profile.
[[nodiscard]] SearchProfileChoice resolve_search_profile(const InnerState& inner,
                                                         const std::optional<std::string>& scenario,
                                                         const std::optional<std::string>& profile_override);

}  // namespace steps

class AppState {
public:
    // No libraries, the default summary, the built-in catalogue, "siglip2_base" and "cpu".
    AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    [[nodiscard]] models::IndexingRunState indexing_run_state();
    // Sets the paused flag; pausing marks "indexing" folders "paused", resuming with `restore`
    // marks "paused" folders "indexing". Answers the summary after the change.
    models::IndexingSummary set_indexing_paused(bool paused, bool restore);
    // Replaces the folder list and the whole summary, its strategy and paused flag included.
    void replace_indexing_state(models::IndexingRunState state);
    [[nodiscard]] models::InitialAppState snapshot(const models::DatabaseStatus& database_status);

    [[nodiscard]] std::vector<models::SourceFolder> folders_by_ids(const std::optional<std::vector<std::string>>& ids);
    void adopt_runtime_settings(const std::string& profile_id, const std::string& provider_id);
    [[nodiscard]] std::expected<models::ModelRuntimeSettings, std::string> validate_runtime_settings(
        const models::ModelRuntimeSettingsUpdate& update);
    std::vector<models::ScenarioRoute> apply_route_updates(const std::vector<models::ModelRouteUpdate>& updates);
    [[nodiscard]] SearchProfileChoice resolve_search_profile(const std::optional<std::string>& scenario,
                                                             const std::optional<std::string>& profile_override);

    // Runs `step(inner)` under the lock and answers its result.
    template <typename Step>
    decltype(auto) with_mut(Step&& step) {
        Locked locked(*this);
        try {
            return std::forward<Step>(step)(inner_);
        } catch (...) {
            // The step may have left the fields half changed; nobody may see them again.
            poisoned_ = true;
            throw;
        }
    }

private:
    // Holds the lock; taking it when it is poisoned (or cannot be taken) ends the process.
    class Locked {
    public:
        explicit Locked(AppState& state);

    private:
        std::unique_lock<std::mutex> lock_;
    };

    std::mutex mutex_;
    bool poisoned_ = false;
    InnerState inner_;
};

}  // namespace quistal::state
