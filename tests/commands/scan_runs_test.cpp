/*
 * Runs the scan, pause and resume commands on folders of real files and checks the events sent,
 * the state in memory and the database rows. A test chooses its folders first, since a run takes
 * them from state_, then starts a run and waits with wait_for_runs() before reading the final
 * outcome, because scan and thumbnail work go on in threads. scan_control_ is the shared gate:
 * while one run holds it, another start does nothing. Calling begin_run() to see whether the gate
 * is open also takes it, so such a check ends a test.
 */
#include "commands/scan_runs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "commands/library_commands.h"
#include "run_fixture.h"

namespace quistal::commands::testing {
namespace {

using quistal::testing::RecordingAppHandle;

class ScanRunTest : public RunCommandTest {
protected:
    std::vector<models::SourceFolder> choose(const std::vector<std::string>& paths) {
        return expect_ok(library_choose_folders(paths, {}, state_, status_));
    }
    // An absent id list places no restriction, while an empty one matches no folder and starts
    // nothing.
    models::IndexingRunState start(const std::optional<std::vector<std::string>>& ids = std::nullopt) {
        return expect_ok(indexing_start(ids, app_, state_, status_, scan_control_));
    }
};

TEST_F(ScanRunTest, ScanIsFollowedByThumbnailPassAndStateShowsTheCatalogue) {
    const fs::path shoots = make_image_folder("shoots", 3);
    const fs::path travel = make_image_folder("travel", 2);
    const std::vector<models::SourceFolder> chosen = choose({shoots.string(), travel.string()});

    const models::IndexingRunState answer = start();
    ASSERT_EQ(answer.sourceFolders.size(), 2U);
    for (const models::SourceFolder& folder : answer.sourceFolders) {
        EXPECT_EQ(folder.status, "indexing");
        EXPECT_EQ(folder.sizeLabel, "Scanning");
    }
    EXPECT_FALSE(answer.indexingSummary.isPaused);
    ASSERT_TRUE(wait_for_runs());

    // scan_completed comes twice, first when the scan ends and again after the thumbnail pass, so
    // completed[0] and completed[1] below tell the two stages apart.
    EXPECT_EQ(event_phases(app_.events()),
              (std::vector<std::string>{"scan_progress", "scan_completed", "thumbnail_progress", "scan_completed"}));
    const auto completed = app_.events_of<events::ScanCompleted>();
    ASSERT_EQ(completed.size(), 2U);
    EXPECT_EQ(completed[0].indexingSummary.discovered, 5U);
    EXPECT_EQ(completed[1].indexingSummary.thumbnails, 5U);

    const models::IndexingRunState after = state_.indexing_run_state();
    EXPECT_EQ(after.sourceFolders, completed[1].sourceFolders);
    EXPECT_EQ(after.indexingSummary, completed[1].indexingSummary);
    for (const models::SourceFolder& folder : after.sourceFolders) EXPECT_NE(folder.status, "indexing");
    for (const models::SourceFolder& folder : chosen) EXPECT_EQ(scan_job_status(folder.id), "completed");
    EXPECT_EQ(std::distance(fs::directory_iterator(status_.thumbnails_dir), fs::directory_iterator()), 5);
    // The gate opened before the end was reported.
    EXPECT_TRUE(scan_control_.begin_run().started);
}

TEST_F(ScanRunTest, StartWithoutAnyMatchingLibraryTouchesNothing) {
    choose({make_image_folder("shoots", 1).string()});
    const models::IndexingRunState before = state_.indexing_run_state();
    const std::vector<std::optional<std::vector<std::string>>> selections = {
        std::vector<std::string>{},
        std::vector<std::string>{"library-0000000000000000"},
    };
    for (const auto& ids : selections) EXPECT_EQ(start(ids), before);
    EXPECT_TRUE(app_.thread_names().empty());
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM index_jobs"), 0);
    // Run number 1 means no run was begun on this control before, so start() did not even take the
    // gate and give it back.
    EXPECT_EQ(scan_control_.begin_run().run_id, 1U);
}

TEST_F(ScanRunTest, StartWhileARunIsActiveAnswersTheCurrentState) {
    choose({make_image_folder("shoots", 1).string()});
    const models::IndexingRunState before = state_.indexing_run_state();
    ASSERT_TRUE(scan_control_.begin_run().started);  // the watcher's run, say

    // The run begun by hand has no thread and sends nothing, so any thread name or event recorded
    // would have to come from start().
    EXPECT_EQ(start(), before);
    EXPECT_TRUE(app_.thread_names().empty());
    EXPECT_TRUE(app_.events().empty());
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM index_jobs"), 0);
}

TEST_F(ScanRunTest, UnselectedFolderIsNeitherMarkedNorScanned) {
    const auto chosen = choose({make_image_folder("shoots", 2).string(), make_image_folder("skipped", 2).string()});
    state_.with_mut([](state::InnerState& inner) { inner.source_folders[1].selected = false; });
    // Copied after the flag is cleared, so the comparison below covers the whole record and not
    // only its status.
    const models::SourceFolder skipped = state_.indexing_run_state().sourceFolders[1];

    const auto marked = expect_ok(
        start_scan_run(app_, state_, status_, scan_control_, state_.indexing_run_state().sourceFolders));
    EXPECT_EQ(marked.sourceFolders[0].status, "indexing");
    EXPECT_EQ(marked.sourceFolders[1], skipped);
    ASSERT_TRUE(wait_for_runs());

    EXPECT_EQ(scan_job_status(chosen[0].id), "completed");
    EXPECT_EQ(scan_job_status(chosen[1].id), "");
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM asset_locations WHERE library_id = ?1", {chosen[1].id}), 0);
}

TEST_F(ScanRunTest, FailedScanReportsOneScanErrorAndOpensTheGate) {
    choose({make_image_folder("shoots", 2).string()});
    // Dropped after the folders are chosen and while index_jobs still stands, so the start
    // succeeds and the failure arises later, inside the run.
    exec("DROP TABLE asset_locations");

    start();
    ASSERT_TRUE(wait_for_runs());

    const auto errors = app_.events_of<events::JobError>();
    ASSERT_EQ(errors.size(), 1U);
    // jobId names the pass that failed, and assetId stays empty because the failure belongs to no
    // single image.
    EXPECT_EQ(errors[0].jobId, "scan");
    EXPECT_EQ(errors[0].assetId, std::nullopt);
    EXPECT_NE(errors[0].error.find("asset_locations"), std::string::npos) << errors[0].error;
    EXPECT_TRUE(app_.events_of<events::ScanCompleted>().empty());
    EXPECT_TRUE(app_.events_of<events::ThumbnailProgress>().empty());
    EXPECT_EQ(state_.indexing_run_state().sourceFolders[0].status, "indexing");  // marks stay until a reload
    EXPECT_TRUE(scan_control_.begin_run().started);
}

TEST_F(ScanRunTest, FailedJobPreparationEndsTheRunAndLeavesTheState) {
    choose({make_image_folder("shoots", 1).string()});
    const models::IndexingRunState before = state_.indexing_run_state();
    // This table is needed before any thread is started, so the failure comes back as the
    // command's own answer.
    exec("DROP TABLE index_jobs");

    const auto answer = indexing_start(std::nullopt, app_, state_, status_, scan_control_);
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().find("index_jobs"), std::string::npos) << answer.error();
    EXPECT_EQ(state_.indexing_run_state(), before);
    EXPECT_TRUE(app_.thread_names().empty());
    // The early return has to open the gate as well; otherwise every later start would merely
    // answer the current state.
    EXPECT_TRUE(scan_control_.begin_run().started);
}

TEST_F(ScanRunTest, FailedThumbnailPassReportsThumbnailErrorThenTheReloadedState) {
    choose({make_image_folder("shoots", 1).string()});
    const fs::path not_a_folder = folder_.path() / "thumbs-file";
    // A plain file where a folder is expected makes the pass fail whatever rights the user has.
    std::ofstream(not_a_folder) << "x";

    // Called without a scan before it, so the scan_completed event can come only from the
    // thumbnail pass.
    spawn_thumbnail_generation(app_, state_, status_.sqlite_path, not_a_folder.string(), "Recent projects first");
    ASSERT_TRUE(wait_for_runs());

    EXPECT_EQ(event_names(app_.events()), (std::vector<std::string>{"job_error", "scan_completed"}));
    EXPECT_EQ(app_.events_of<events::JobError>().at(0).jobId, "thumbnail");
    EXPECT_EQ(state_.indexing_run_state().sourceFolders, app_.events_of<events::ScanCompleted>().at(0).sourceFolders);
}

TEST_F(ScanRunTest, PauseAndResumeWithoutRunReportAndKeepPausedFolders) {
    choose({make_image_folder("shoots", 1).string()});
    state_.with_mut([](state::InnerState& inner) { inner.source_folders[0].status = "paused"; });
    models::DatabaseStatus unreadable = status_;
    // SQLite creates a missing file but not a missing folder, so this path cannot be opened.
    unreadable.sqlite_path = (folder_.path() / "absent" / "catalog.db").string();

    for (const models::DatabaseStatus& database : {status_, unreadable}) {
        EXPECT_TRUE(indexing_pause(app_, state_, database, scan_control_).isPaused);
        EXPECT_FALSE(indexing_resume(app_, state_, database, scan_control_).isPaused);
    }
    const events::ScanStatusChanged paused{.status = "paused", .isPaused = true};
    const events::ScanStatusChanged resumed{.status = "indexing", .isPaused = false};
    EXPECT_EQ(app_.events_of<events::ScanStatusChanged>(),
              (std::vector<events::ScanStatusChanged>{paused, resumed, paused, resumed}));
    // The status set by hand survives both resumes: with no run to continue, a folder is not
    // turned back to indexing.
    EXPECT_EQ(state_.indexing_run_state().sourceFolders[0].status, "paused");
    EXPECT_FALSE(scan_control_.is_running());
}

TEST_F(ScanRunTest, PauseHoldsTheWalkAndResumeFinishesIt) {
    // Files the scanner only lists: it never opens them, so empty ones with an image name do.
    const fs::path many = folder_.path() / "many";
    fs::create_directories(many);
    // Enough files that the walk should still be going when the pause arrives; with a handful the
    // run could end first and the paused checks would fail.
    constexpr int kFiles = 5000;
    for (int i = 0; i < kFiles; ++i) std::ofstream(many / ("f" + std::to_string(i) + ".jpg")) << "x";
    const auto chosen = choose({many.string()});

    start();
    ASSERT_TRUE(app_.recorder().wait_until([](const std::vector<events::BackendEvent>& recorded) {
        return std::ranges::any_of(recorded, [](const auto& event) {
            return std::holds_alternative<events::ScanProgress>(event);
        });
    }));
    EXPECT_TRUE(indexing_pause(app_, state_, status_, scan_control_).isPaused);
    EXPECT_EQ(scan_job_status(chosen[0].id), "paused");
    EXPECT_TRUE(scan_control_.is_running());
    EXPECT_EQ(state_.indexing_run_state().sourceFolders[0].status, "paused");

    const models::IndexingSummary resumed = indexing_resume(app_, state_, status_, scan_control_);
    EXPECT_FALSE(resumed.isPaused);
    ASSERT_TRUE(wait_for_runs());
    EXPECT_EQ(scan_job_status(chosen[0].id), "completed");
    // front() is the scan's own completion; a total of 5000 shows that no file was lost or counted
    // twice around the pause.
    EXPECT_EQ(app_.events_of<events::ScanCompleted>().front().indexingSummary.discovered,
              static_cast<std::uint64_t>(kFiles));
}

}  // namespace
}  // namespace quistal::commands::testing
