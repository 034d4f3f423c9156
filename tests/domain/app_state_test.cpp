/*
 * Exercises the in-memory application state by itself, without a database. A test loads folders or
 * adopts settings, calls one operation, then reads the result back through a snapshot or the
 * indexing state to see both what changed and what stayed. Expected profiles, routes and providers
 * come from the built-in model catalogue. The last tests cover locking: steps run under with_mut
 * exclude each other, and a step that throws makes later use of the state fatal.
 */
#include "domain/app_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "domain/model_catalog.h"

namespace quistal::state {
namespace {

using models::IndexingRunState;
using models::IndexingSummary;
using models::ModelRouteUpdate;
using models::ModelRuntimeSettings;
using models::ModelRuntimeSettingsUpdate;
using models::SourceFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The size label and counts are set to values of their own, so that a comparison of whole folders
// notices when an operation loses or resets them.
SourceFolder folder(const std::string& id, const std::string& status) {
    SourceFolder f;
    f.id = id;
    f.name = id;
    f.path = "/libraries/" + id;
    f.sizeLabel = "12 MB";
    f.status = status;
    f.discovered = 3;
    f.indexed = 1;
    return f;
}

// Keeps the order of the folders and any duplicates, so ElementsAre checks both.
std::vector<std::string> ids_of(const std::vector<SourceFolder>& folders) {
    std::vector<std::string> ids;
    for (const SourceFolder& f : folders) ids.push_back(f.id);
    return ids;
}

std::vector<std::string> statuses_of(const std::vector<SourceFolder>& folders) {
    std::vector<std::string> statuses;
    for (const SourceFolder& f : folders) statuses.push_back(f.status);
    return statuses;
}

// Each test gets a fresh AppState, so selections, routes and pause flags do not carry over.
class AppStateTest : public ::testing::Test {
protected:
    AppState state;

    // Leaving out the summary loads a default one, which also clears a pause set earlier.
    void load_folders(std::vector<SourceFolder> folders, IndexingSummary summary = {}) {
        state.replace_indexing_state(IndexingRunState{std::move(folders), std::move(summary)});
    }
};

TEST_F(AppStateTest, StartsWithTheBuiltInCatalogueAndNoLibraries) {
    // The state keeps no database status of its own: the caller hands one in and the snapshot
    // carries it through, as the last check shows.
    models::DatabaseStatus database;
    database.models_dir = "/data/models";
    database.applied_migrations = {"0001_initial"};
    const models::InitialAppState initial = state.snapshot(database);

    EXPECT_THAT(initial.sourceFolders, IsEmpty());
    EXPECT_EQ(initial.indexingSummary, IndexingSummary{});
    EXPECT_EQ(initial.indexingSummary.priorityStrategy, "Recent projects first");
    EXPECT_EQ(initial.modelProfiles, model_catalog::model_profiles());
    EXPECT_EQ(initial.scenarioRoutes, model_catalog::scenario_routes());
    EXPECT_EQ(initial.runtimeProviders, model_catalog::runtime_providers());
    EXPECT_EQ(initial.selectedDefaultProfileId, "siglip2_base");
    EXPECT_EQ(initial.selectedRuntimeProviderId, "cpu");
    EXPECT_EQ(initial.databaseStatus, database);
}

TEST_F(AppStateTest, ChoosesFoldersByIdsInTheStatesOrder) {
    load_folders({folder("a", "ready"), folder("b", "ready"), folder("c", "ready")});
    using Ids = std::optional<std::vector<std::string>>;
    // No list at all means every folder, while an empty list means none; the two must not be
    // merged.
    EXPECT_THAT(ids_of(state.folders_by_ids(std::nullopt)), ElementsAre("a", "b", "c"));
    EXPECT_THAT(state.folders_by_ids(Ids{std::vector<std::string>{}}), IsEmpty());
    EXPECT_THAT(state.folders_by_ids(Ids{{"x", "y"}}), IsEmpty());
    // The ids only select. Asking for "c", "a" gives "a", "c", the order in which the folders were
    // loaded.
    EXPECT_THAT(ids_of(state.folders_by_ids(Ids{{"c", "a"}})), ElementsAre("a", "c"));
    // A repeated id yields its folder once, and an unknown id is passed over without an error.
    EXPECT_THAT(ids_of(state.folders_by_ids(Ids{{"b", "b", "zzz", "b"}})), ElementsAre("b"));
    EXPECT_EQ(state.folders_by_ids(Ids{{"b"}}).front(), folder("b", "ready"));
}

TEST_F(AppStateTest, PausingAndResumingMarkOnlyTheMatchingFolders) {
    // Holds each status the operation has to tell apart, with "indexing" at both ends and one
    // folder, f5, paused from the start.
    const std::vector<std::string> initial{"indexing", "ready", "queued", "error", "missing", "paused", "indexing"};
    std::vector<SourceFolder> folders;
    for (std::size_t i = 0; i < initial.size(); ++i) folders.push_back(folder("f" + std::to_string(i), initial[i]));
    load_folders(folders);

    // The second argument says whether a scan is running. Pausing moves f0 and f6 from "indexing"
    // to "paused" and leaves the rest, "queued" included.
    const IndexingSummary paused = state.set_indexing_paused(true, false);
    EXPECT_TRUE(paused.isPaused);
    EXPECT_THAT(statuses_of(state.indexing_run_state().sourceFolders),
                ElementsAre("paused", "ready", "queued", "error", "missing", "paused", "paused"));

    // Resuming while no scan runs leaves them paused.
    EXPECT_FALSE(state.set_indexing_paused(false, false).isPaused);
    EXPECT_THAT(statuses_of(state.indexing_run_state().sourceFolders),
                ElementsAre("paused", "ready", "queued", "error", "missing", "paused", "paused"));

    // Resuming a running scan turns every "paused" folder back, a paused library's too.
    state.set_indexing_paused(true, false);
    // f5 becomes "indexing" although it never was: the status alone does not tell a folder paused
    // here from one paused before.
    const IndexingSummary resumed = state.set_indexing_paused(false, true);
    EXPECT_FALSE(resumed.isPaused);
    const auto after = state.indexing_run_state().sourceFolders;
    EXPECT_THAT(statuses_of(after), ElementsAre("indexing", "ready", "queued", "error", "missing", "indexing", "indexing"));
    // Nothing but the status changes.
    SourceFolder expected = folders[0];
    // folders[0] started as "indexing", so after one pause and one resume it must equal its
    // original in every field.
    EXPECT_EQ(after[0], expected);
}

TEST_F(AppStateTest, ReplacingTheIndexingStateReplacesTheWholeSummary) {
    load_folders({folder("a", "indexing")});
    // Sets the flag that the second load has to clear; a merge of old and new summaries would
    // leave it set.
    state.set_indexing_paused(true, false);
    IndexingSummary summary;
    summary.discovered = 10;
    summary.pending = 4;
    summary.priorityStrategy = "Materials first";
    summary.isPaused = false;
    load_folders({folder("b", "ready")}, summary);

    const IndexingRunState now = state.indexing_run_state();
    EXPECT_EQ(now.indexingSummary, summary);
    EXPECT_FALSE(now.indexingSummary.isPaused);
    EXPECT_THAT(ids_of(now.sourceFolders), ElementsAre("b"));
}

TEST_F(AppStateTest, AdoptsOnlyStoredIdsTheCatalogueKnows) {
    // The two ids are judged separately: the unknown profile is ignored without an error while
    // "cuda" is still adopted.
    state.adopt_runtime_settings("retired_profile", "cuda");
    auto initial = state.snapshot({});
    EXPECT_EQ(initial.selectedDefaultProfileId, "siglip2_base");
    EXPECT_EQ(initial.selectedRuntimeProviderId, "cuda");

    // The refused provider leaves the current "cuda" in place and does not fall back to the
    // built-in "cpu".
    state.adopt_runtime_settings("nomic_v15", "no_such_provider");
    initial = state.snapshot({});
    EXPECT_EQ(initial.selectedDefaultProfileId, "nomic_v15");
    EXPECT_EQ(initial.selectedRuntimeProviderId, "cuda");

    // Exact comparison only.
    state.adopt_runtime_settings("SIGLIP2_BASE", "CPU");
    initial = state.snapshot({});
    EXPECT_EQ(initial.selectedDefaultProfileId, "nomic_v15");
    EXPECT_EQ(initial.selectedRuntimeProviderId, "cuda");
}

// One update and its answer. An empty optional leaves that setting as selected, and the answer is
// the complete resulting pair or the message for the first unknown id.
struct ValidationCase {
    std::optional<std::string> profile;
    std::optional<std::string> provider;
    std::expected<ModelRuntimeSettings, std::string> answer;
};

TEST_F(AppStateTest, ValidatesRuntimeSettingsWithoutChangingThem) {
    // A profile other than the built-in default, so a row without a profile shows that the gap is
    // filled from the selection and not from the default.
    state.adopt_runtime_settings("nomic_v15", "cpu");
    const ValidationCase cases[] = {
        {std::nullopt, std::nullopt, ModelRuntimeSettings{"nomic_v15", "cpu"}},
        {"qa_clip_vit_b16", std::nullopt, ModelRuntimeSettings{"qa_clip_vit_b16", "cpu"}},
        {std::nullopt, "cuda", ModelRuntimeSettings{"nomic_v15", "cuda"}},
        {"bge_vl_base", "coreml", ModelRuntimeSettings{"bge_vl_base", "coreml"}},
        {"nope", "nada", std::unexpected(std::string("unknown model profile: nope"))},
        {std::nullopt, "nada", std::unexpected(std::string("unknown runtime provider: nada"))},
        {"siglip2_base", "", std::unexpected(std::string("unknown runtime provider: "))},
    };
    // With both ids unknown only the profile is reported, since it is checked first. An empty
    // string counts as an id that is unknown, not as an absent one.
    for (const ValidationCase& c : cases) {
        EXPECT_EQ(state.validate_runtime_settings(ModelRuntimeSettingsUpdate{c.profile, c.provider}), c.answer)
            << c.profile.value_or("-") << " " << c.provider.value_or("-");
    }
    // Rows such as bge_vl_base with coreml were accepted, yet validating them must not select
    // them.
    const auto initial = state.snapshot({});
    EXPECT_EQ(initial.selectedDefaultProfileId, "nomic_v15");
    EXPECT_EQ(initial.selectedRuntimeProviderId, "cpu");
}

TEST_F(AppStateTest, AppliesRouteUpdatesByScenarioInMemory) {
    // The first update names no known scenario and is skipped without stopping the others. The
    // second shows that a profile id is stored unchecked, even if the catalogue lacks it.
    const std::vector<ModelRouteUpdate> updates{
        {"no_such_scenario", "siglip2_base", "nomic_v15", true},
        {"fast_indexing", "made_up_profile", std::nullopt, true},
        {"default_text_search", "nomic_v15", "siglip2_base", false},
    };
    const auto routes = state.apply_route_updates(updates);
    auto expected = model_catalog::scenario_routes();
    // The indexes are positions in the catalogue's list: fast_indexing is at 2 and
    // default_text_search at 0. The routes keep that order whatever the order of the updates.
    expected[2].primaryProfile = "made_up_profile";
    expected[2].fallbackProfile = std::nullopt;
    expected[2].enabled = true;
    expected[0].primaryProfile = "nomic_v15";
    expected[0].fallbackProfile = "siglip2_base";
    expected[0].enabled = false;
    EXPECT_EQ(routes, expected);
    EXPECT_EQ(state.snapshot({}).scenarioRoutes, expected);

    // An update that matches nothing still answers with the full list, including the changes made
    // before.
    EXPECT_EQ(state.apply_route_updates({{"unknown", "x", std::nullopt, false}}), expected);
}

struct SearchCase {
    std::optional<std::string> scenario;
    std::optional<std::string> override_id;
    std::string chosen;
};

TEST_F(AppStateTest, ResolvesTheSearchProfile) {
    // Neither id is a built-in default, so each row shows whether the answer came from the
    // selection, a route or the override.
    state.adopt_runtime_settings("nomic_v15", "coreml");
    // An override the catalogue knows wins, then the primary profile of an enabled route, then the
    // selected profile. An unknown override skips the route too: default_image_search would give
    // siglip2_base, but the last row expects nomic_v15.
    const SearchCase cases[] = {
        {std::nullopt, std::nullopt, "nomic_v15"},
        {"default_image_search", std::nullopt, "siglip2_base"},
        {"fast_indexing", std::nullopt, "nomic_v15"},          // disabled route
        {"cloud_rerank", std::nullopt, "nomic_v15"},           // disabled, names no profile
        {"no_such_scenario", std::nullopt, "nomic_v15"},
        {"default_image_search", "chinese_clip_vit_b16", "chinese_clip_vit_b16"},
        {std::nullopt, "nomic_v15", "nomic_v15"},
        {"default_image_search", "no_such_profile", "nomic_v15"},  // not the route's profile
    };
    for (const SearchCase& c : cases) {
        const SearchProfileChoice choice = state.resolve_search_profile(c.scenario, c.override_id);
        EXPECT_EQ(choice.profile_id, c.chosen) << c.scenario.value_or("-") << " " << c.override_id.value_or("-");
        EXPECT_EQ(choice.runtime_provider_id, "coreml");
        EXPECT_EQ(choice.model_profiles, model_catalog::model_profiles());
    }

    // An enabled route whose primary profile the catalogue lacks gives way to the selection,
    // not to its fallback.
    state.apply_route_updates({{"product_search", "gone", "siglip2_base", true}});
    // The fallback siglip2_base is in the catalogue, so answering nomic_v15 proves that it was
    // passed over.
    EXPECT_EQ(state.resolve_search_profile("product_search", std::nullopt).profile_id, "nomic_v15");
}

TEST_F(AppStateTest, WithMutRunsStepsOneAtATime) {
    constexpr int kThreads = 8;
    constexpr int kSteps = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this] {
            for (int i = 0; i < kSteps; ++i) {
                state.with_mut([](InnerState& inner) {
                    // A read-modify-write that loses updates unless steps exclude each other.
                    const std::uint64_t seen = inner.indexing.discovered;
                    // Gives other threads a chance to run between the read and the write, so that
                    // a missing lock would show as lost updates.
                    std::this_thread::yield();
                    inner.indexing.discovered = seen + 1;
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Eight threads of 500 steps must give exactly 4000; two steps that read the same value would
    // lose one.
    EXPECT_EQ(state.indexing_run_state().indexingSummary.discovered, std::uint64_t{kThreads} * kSteps);
}

TEST_F(AppStateTest, AStepThatFailsPassesItsFailureOn) {
    EXPECT_THROW(state.with_mut([](InnerState&) -> int { throw std::runtime_error("step failed"); }),
                 std::runtime_error);
}

using AppStateDeathTest = AppStateTest;

// The suite's name ends in DeathTest so that GoogleTest runs it before the other suites, while few
// threads exist to trouble the child processes.
TEST_F(AppStateDeathTest, AfterAFailedStepEveryOperationIsFatal) {
    // Breaks off a step after its first change and swallows the exception, so the process survives
    // and the next operation is the one that dies.
    const auto poison = [](AppState& s) {
        try {
            s.with_mut([](InnerState& inner) -> int {
                inner.selected_default_profile_id = "half-changed";
                throw std::runtime_error("step failed");
            });
        } catch (const std::runtime_error&) {
        }
    };
    // The block runs in a child process, so the parent's state stays usable and each block has to
    // poison its own copy again. Plain reads are refused as well, since they could return the
    // half-changed profile.
    EXPECT_DEATH(
        {
            poison(state);
            (void)state.indexing_run_state();
        },
        "app state lock poisoned");
    EXPECT_DEATH(
        {
            poison(state);
            (void)state.resolve_search_profile(std::nullopt, std::nullopt);
        },
        "app state lock poisoned");
    // Even a step that does nothing is refused, so with_mut offers no way to repair the state.
    EXPECT_DEATH(
        {
            poison(state);
            state.with_mut([](InnerState&) {});
        },
        "app state lock poisoned");
}

}  // namespace
}  // namespace quistal::state
