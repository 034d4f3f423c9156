/*
 * Runs embedding over real image files and checks the answers of the start, pause, resume and
 * cancel functions together with the events, catalogue rows and search results that follow. Tests
 * that need images first scan a folder and install the model files, then start a run. The start
 * answers immediately while the work goes on in a thread, so the results of a run are read only
 * after waiting for it. All calls share `embedding_control_`, the gate that admits one run at a
 * time.
 */
#include "commands/embedding_runs.h"

#include <gtest/gtest.h>

#include "commands/library_commands.h"
#include "commands/scan_runs.h"
#include "commands/search_commands.h"
#include "run_fixture.h"

namespace quistal::commands::testing {
namespace {

// The profile selected in a fresh state, and also the one a run falls back to when the selected id
// is unknown.
constexpr const char* kSelectedProfile = "siglip2_base";

// Builds an expected summary whose counters keep their defaults. Comparisons cover the whole
// record, so a test that expects another count has to set it afterwards.
models::EmbeddingIndexRunSummary summary(std::optional<std::string> profile, std::string status,
                                         std::optional<std::string> reason = std::nullopt) {
    return models::EmbeddingIndexRunSummary{.modelProfileId = std::move(profile),
                                            .status = std::move(status),
                                            .reason = std::move(reason)};
}

class EmbeddingRunTest : public RunCommandTest {
protected:
    // Catalogues `count` images through a real scan and installs the tiny encoders.
    fs::path catalogue_images(int count) {
        const fs::path folder = make_image_folder("shoots", count);
        expect_ok(library_choose_folders({folder.string()}, {}, state_, status_));
        expect_ok(indexing_start(std::nullopt, app_, state_, status_, scan_control_));
        // The scan works in a thread; without this wait an embedding run could begin before the
        // images are in the catalogue.
        EXPECT_TRUE(wait_for_runs());
        install_models();
        return folder;
    }
};

TEST_F(EmbeddingRunTest, RunEmbedsTheCataloguedImagesAndMakesThemSearchable) {
    const fs::path folder = catalogue_images(5);
    // The scan has already left events in the log, so the run's own events are those from this
    // position on.
    const std::size_t events_before = app_.events().size();

    EXPECT_EQ(start_embedding_run(app_, status_, state_, embedding_control_), summary(kSelectedProfile, "running"));
    ASSERT_TRUE(wait_for_runs());

    const std::vector<events::BackendEvent> all = app_.events();
    const std::vector<events::BackendEvent> run_events(all.begin() + static_cast<std::ptrdiff_t>(events_before), all.end());
    EXPECT_EQ(event_phases(run_events), (std::vector<std::string>{"embedding_progress", "embedding_completed"}));
    const auto progress = app_.events_of<events::EmbeddingProgress>();
    // The last progress event carries the totals: 5 attempted, of which 5 completed and none
    // failed or were skipped, and 5 searchable.
    EXPECT_EQ(progress.back(), (events::EmbeddingProgress{.attempted = 5, .completed = 5, .failed = 0, .skipped = 0,
                                                          .searchable = 5, .modelProfileId = kSelectedProfile}));
    const auto completed = app_.events_of<events::EmbeddingCompleted>();
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0].summary.status, "completed");
    EXPECT_EQ(completed[0].summary.completed, 5U);

    // Both searches now take the semantic road: scores come from the vectors, and an image
    // finds itself first.
    const auto by_text = expect_ok(search_text("a photo", {}, std::nullopt, std::nullopt, std::nullopt, status_, state_));
    ASSERT_EQ(by_text.size(), 5U);
    EXPECT_NE(by_text[0].matchScore, 0.0F);
    const fs::path probe = folder / "photo-3.png";
    const auto by_image = expect_ok(search_image(probe.string(), {}, std::nullopt, std::nullopt, status_, state_));
    ASSERT_FALSE(by_image.empty());
    EXPECT_EQ(by_image[0].path, probe.string());
    // The probe is one of the embedded files, so its vector meets its own stored copy and scores
    // 1; the tolerance leaves room for float rounding.
    EXPECT_NEAR(by_image[0].matchScore, 1.0F, 1e-4);
    // A run can begin only when none is active, so this shows that the finished run released the
    // gate.
    EXPECT_TRUE(embedding_control_.begin_run().started);
}

TEST_F(EmbeddingRunTest, ProgressNamesTheSelectedProfileAndTheEndTheProfileUsed) {
    catalogue_images(2);
    // No profile in the catalogue has this id, which forces the run to choose another one.
    state_.with_mut([](state::InnerState& inner) { inner.selected_default_profile_id = "retired"; });

    EXPECT_EQ(start_embedding_run(app_, status_, state_, embedding_control_), summary("retired", "running"));
    ASSERT_TRUE(wait_for_runs());

    const auto progress = app_.events_of<events::EmbeddingProgress>();
    // The loop below would pass without checking anything if no progress had been reported.
    ASSERT_FALSE(progress.empty());
    for (const auto& event : progress) EXPECT_EQ(event.modelProfileId, "retired");
    // `at(0)` throws when the event is missing, which fails the test in place of reading past the
    // end.
    const auto completed = app_.events_of<events::EmbeddingCompleted>().at(0).summary;
    EXPECT_EQ(completed.modelProfileId, kSelectedProfile);  // the catalogue's first profile
    EXPECT_EQ(completed.completed, 2U);
}

TEST_F(EmbeddingRunTest, StartWhileARunIsActiveIsRefusedQuietly) {
    // The gate is taken directly, without a thread, so whatever thread or event turns up below
    // must come from the refused start.
    ASSERT_TRUE(embedding_control_.begin_run().started);
    // The refusal names no profile, unlike the answer of a run that starts.
    EXPECT_EQ(start_embedding_run(app_, status_, state_, embedding_control_),
              summary(std::nullopt, "already_running", std::string(kAlreadyRunningReason)));
    EXPECT_TRUE(app_.thread_names().empty());
    EXPECT_TRUE(app_.events().empty());
}

TEST_F(EmbeddingRunTest, ControlsWithoutARunAnswerIdleAndStillReport) {
    using Command = models::EmbeddingIndexRunSummary (*)(app::AppHandle&, state::AppState&,
                                                         const indexing::EmbeddingControl&);
    // The three functions share one signature, so a single loop covers them. Resume has its own
    // reason, since it asks for a paused run and not just for an active one.
    const struct {
        Command command;
        std::string_view reason;
    } cases[] = {
        {indexing_embed_pause, kNoRunReason},
        {indexing_embed_resume, kNoPausedRunReason},
        {indexing_embed_cancel, kNoRunReason},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.command(app_, state_, embedding_control_), summary(kSelectedProfile, "idle", std::string(c.reason)));
    }
    // Each call reports the status even though nothing changed: three calls, three idle events.
    const events::EmbeddingStatusChanged idle{.status = "idle", .isPaused = false};
    EXPECT_EQ(app_.events_of<events::EmbeddingStatusChanged>(),
              (std::vector<events::EmbeddingStatusChanged>{idle, idle, idle}));
}

TEST_F(EmbeddingRunTest, CancellingAPausedRunWakesItAndItEndsCancelled) {
    catalogue_images(3);
    // Keeps the started thread back until `release`, so that resume, pause and cancel all arrive
    // before the run reaches its first image and the outcome doesn't depend on timing.
    HeldAppHandle held(app_);

    EXPECT_EQ(start_embedding_run(held, status_, state_, embedding_control_), summary(kSelectedProfile, "running"));
    // Resuming a run that isn't paused is harmless and answers "running". This call gives the
    // first of the three status events below; the start itself gives none.
    EXPECT_EQ(indexing_embed_resume(held, state_, embedding_control_), summary(kSelectedProfile, "running"));
    EXPECT_EQ(indexing_embed_pause(held, state_, embedding_control_), summary(kSelectedProfile, "paused"));
    // The cancel also ends the pause, as its event with `isPaused` false shows. If it didn't, the
    // released run would go on waiting and never finish.
    EXPECT_EQ(indexing_embed_cancel(held, state_, embedding_control_), summary(kSelectedProfile, "cancelling"));
    // Exactly one thread was held back, so none of the control calls started another.
    ASSERT_EQ(held.release(), 1U);
    ASSERT_TRUE(wait_for_runs());

    EXPECT_EQ(app_.events_of<events::EmbeddingStatusChanged>(),
              (std::vector<events::EmbeddingStatusChanged>{{"running", false}, {"paused", true}, {"cancelling", false}}));
    const auto completed = app_.events_of<events::EmbeddingCompleted>();
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0].summary.status, "cancelled");
    // The run saw the cancellation before taking up an image, hence no attempts and no ready rows.
    EXPECT_EQ(completed[0].summary.attempted, 0U);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), 0);
}

TEST_F(EmbeddingRunTest, RunThatFailsAsAWholeReportsJobErrorThenErrorSummary) {
    models::DatabaseStatus broken = status_;
    // SQLite doesn't create missing directories, so opening this file fails and the run ends
    // before it has any image to work on.
    broken.sqlite_path = (folder_.path() / "absent" / "catalog.db").string();

    start_embedding_run(app_, broken, state_, embedding_control_);
    ASSERT_TRUE(wait_for_runs());

    EXPECT_EQ(event_names(app_.events()), (std::vector<std::string>{"job_error", "embedding_completed"}));
    const events::JobError error = app_.events_of<events::JobError>().at(0);
    EXPECT_EQ(error.jobId, "embedding");
    // The failure belongs to the run as a whole, so there is no image to name.
    EXPECT_EQ(error.assetId, std::nullopt);
    EXPECT_FALSE(error.error.empty());
    models::EmbeddingIndexRunSummary failed = summary(kSelectedProfile, "error", error.error);
    // The failed run counts itself as one failure although `attempted` stays 0, and its reason
    // repeats the text of the job error.
    failed.failed = 1;
    EXPECT_EQ(app_.events_of<events::EmbeddingCompleted>().at(0).summary, failed);
    // The gate is open again.
    EXPECT_EQ(start_embedding_run(app_, broken, state_, embedding_control_).status, "running");
    ASSERT_TRUE(wait_for_runs());
}

}  // namespace
}  // namespace quistal::commands::testing
