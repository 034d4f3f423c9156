// Start-up's setup hook on real data folders: what it creates, installs and recovers, what it
// loads into the application state, when it starts an embedding run, and its failure texts.
#include "app/setup_hook.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../catalog/catalog_fixture.h"
#include "../embedding/model_test_support.h"
#include "../support/recording_app_handle.h"
#include "catalog/initialize.h"

namespace quistal::app {
namespace {

namespace fs = std::filesystem;
using db::testing::expect_ok;

// Runs the setup hook against a catalogue in a temporary folder and checks what it leaves on disk,
// in the tables, among the managed objects and on the recording app handle. The fixture first puts
// the application state and both run controls under management, since the hook refuses to work
// without them. A test then shapes the catalogue with SQL or lays out a resource folder, calls
// run() or run_here(), and reads the results. Thread names and events are read after
// wait_for_threads(), because an embedding run works on a thread of its own.
class SetupHookTest : public db::testing::CatalogTest {
protected:
    void SetUp() override {
        // The base set-up must come first: it creates the catalogue and fills status_, from which
        // run_here() takes its folder.
        CatalogTest::SetUp();
        managed_.manage_app_state();
        managed_.manage(indexing::IndexingControl());
        managed_.manage(indexing::EmbeddingControl());
    }

    // The folder is an expected value so that a test can also hand in a failed lookup of the data
    // folder.
    std::expected<void, std::string> run(const std::expected<fs::path, std::string>& data_dir,
                                         const std::optional<fs::path>& resources = std::nullopt) {
        return run_setup_hook(app_, managed_, data_dir, resources);
    }
    // Uses the folder the base fixture has already initialized, so the hook meets the rows a test
    // wrote through db_.
    std::expected<void, std::string> run_here(const std::optional<fs::path>& resources = std::nullopt) {
        return run(fs::path(status_.app_data_dir), resources);
    }

    state::AppState& state() { return *managed_.app_state(); }

    // A resource folder whose "models" folder holds the selected profile's encoders.
    fs::path resources_with_models() {
        const fs::path resources = folder_.path() / "resources";
        embedding_testing::ModelFolder files;
        files.image_encoder = embedding_testing::kRunnerModels / "dim768" / "image_encoder.onnx";
        files.text_encoder = embedding_testing::kRunnerModels / "dim768" / "text_encoder.onnx";
        embedding_testing::lay_out_model_folder(resources / "models", "siglip2_base", files);
        return resources;
    }

    // One catalogued image in an active library, waiting for its vector.
    void add_pending_image() {
        // Library, asset and current location together make the image listed; leaving out an
        // embedding row is what makes it pending.
        add_library("library-1", "Photos", "/photos");
        add_asset("asset-1", "chair.jpg");
        add_location("asset-1", "library-1", "/photos/chair.jpg");
    }

    quistal::testing::RecordingAppHandle app_;
    commands::ManagedObjects managed_;
};

TEST_F(SetupHookTest, AFirstStartLaysOutTheDataFolderAndStartsNothing) {
    // Neither this folder nor its parent exists yet, so the hook has to create the whole path.
    const fs::path fresh = folder_.path() / "fresh" / "app.quistal.desktop";
    ASSERT_TRUE(run(fresh).has_value());
    for (const char* name : {"thumbnails", "models", "vectors", "holvenirai.sqlite3"}) {
        EXPECT_TRUE(fs::exists(fresh / name)) << name;
    }
    ASSERT_TRUE(managed_.database_status().has_value());
    EXPECT_EQ(managed_.database_status()->app_data_dir, fresh.string());
    EXPECT_TRUE(state().indexing_run_state().sourceFolders.empty());
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_TRUE(app_.thread_names().empty());
}

// The steps are broken in the order the hook takes them, so each error also shows that the earlier
// steps passed. The prefix names the failed step and the rest is the cause's own text.
TEST_F(SetupHookTest, TheFirstFiveStepsFailWithTheirPrefixAndManageNothing) {
    std::ofstream(folder_.path() / "a-file") << "x";
    EXPECT_EQ(run(std::unexpected("no home folder")).error(), "failed to resolve app data dir: no home folder");
    EXPECT_TRUE(run(folder_.path() / "a-file").error().starts_with("failed to initialize database: "));

    const fs::path resources = folder_.path() / "bad-resources";
    fs::create_directories(resources / "models" / "siglip2_base");
    std::ofstream(resources / "models" / "siglip2_base" / "model_manifest.json") << "{}";
    // A plain file occupies the place where the profile's model folder has to go, so the
    // installation cannot succeed.
    std::ofstream(fs::path(status_.models_dir) / "siglip2_base") << "a file where a folder belongs";
    EXPECT_TRUE(run_here(resources).error().starts_with("failed to install bundled model assets: "));

    exec("INSERT INTO index_jobs (id, job_type, status, created_at, updated_at) "
         "VALUES ('scan-library-1', 'scan_library', 'running', 'now', 'now')");
    // The trigger refuses updates only, so the inserts and the delete below still work. It fires
    // once per row, so a recovery that matches no job passes.
    exec("CREATE TRIGGER refuse BEFORE UPDATE ON index_jobs BEGIN SELECT RAISE(ABORT, 'job locked'); END");
    EXPECT_EQ(run_here().error(), "failed to recover interrupted scan jobs: job locked");
    // With the scan job gone, scan recovery has nothing to update and the hook reaches embedding
    // recovery. Scan recovery must leave the paused embedding job alone, or the error would carry
    // the scan prefix.
    exec("DELETE FROM index_jobs");
    exec("INSERT INTO index_jobs (id, job_type, status, created_at, updated_at) "
         "VALUES ('embedding:a', 'embedding_image', 'paused', 'now', 'now')");
    EXPECT_EQ(run_here().error(), "failed to recover interrupted embedding jobs: job locked");

    // After five failed runs there is still no managed status, so finding one means that all these
    // steps succeeded.
    EXPECT_FALSE(managed_.database_status().has_value());
}

TEST_F(SetupHookTest, WithoutTheStateAndRunControlsUnderManagementNothingIsTouched) {
    commands::ManagedObjects bare;
    bare.manage_app_state();
    const fs::path fresh = folder_.path() / "never-made";
    EXPECT_EQ(run_setup_hook(app_, bare, fresh, std::nullopt).error(),
              "start-up needs the application state and both run controls under management");
    // The check for managed objects precedes any work on disk, so not even the data folder
    // appears.
    EXPECT_FALSE(fs::exists(fresh));
}

TEST_F(SetupHookTest, InterruptedWorkIsQueuedAgain) {
    exec("INSERT INTO index_jobs (id, job_type, status, created_at, updated_at, started_at) VALUES "
         "('scan-library-1', 'scan_library', 'running', 'now', 'now', 'now'), "
         "('embedding:a', 'embedding_image', 'paused', 'now', 'now', 'now'), "
         "('embedding:b', 'embedding_image', 'cancelling', 'now', 'now', 'now'), "
         "('embedding:c', 'embedding_image', 'error', 'now', 'now', 'now')");
    ASSERT_TRUE(run_here().has_value());
    // The inner query sorts by id so that the joined text has a fixed order. The job in error was
    // finished, not interrupted, and keeps its status.
    EXPECT_EQ(*text_of("SELECT group_concat(id || '=' || status, ' ') FROM (SELECT * FROM index_jobs ORDER BY id)"),
              "embedding:a=queued embedding:b=queued embedding:c=error scan-library-1=queued");
}

TEST_F(SetupHookTest, StoredSelectionAndLibrariesAreLoadedIntoTheState) {
    add_library("library-1", "Photos", "/photos");
    // This id names no known profile, so the state must stay on siglip2_base instead of adopting
    // it.
    exec("UPDATE settings SET value = 'no_such_profile' WHERE key = 'selected_default_profile_id'");
    exec("UPDATE settings SET value = 'cpu' WHERE key = 'selected_runtime_provider_id'");
    ASSERT_TRUE(run_here().has_value());
    const auto initial = state().snapshot(*managed_.database_status());
    EXPECT_EQ(initial.selectedDefaultProfileId, "siglip2_base");
    ASSERT_EQ(initial.sourceFolders.size(), 1U);
    EXPECT_EQ(initial.sourceFolders[0].id, "library-1");
    EXPECT_EQ(initial.indexingSummary.priorityStrategy, "Recent projects first");
}

TEST_F(SetupHookTest, AKnownStoredProfileIsAdopted) {
    exec("UPDATE settings SET value = 'nomic_v15' WHERE key = 'selected_default_profile_id'");
    ASSERT_TRUE(run_here().has_value());
    EXPECT_EQ(state().snapshot(status_).selectedDefaultProfileId, "nomic_v15");
}

TEST_F(SetupHookTest, AnUnreadableSummaryGivesTheDefaultOneWithTheLoadedLibraries) {
    add_pending_image();
    // The folder list does not read thumbnails; the summary counts them.
    exec("ALTER TABLE thumbnails RENAME COLUMN status TO state");
    // A query naming the renamed column now fails, yet that costs only the summary: start-up
    // succeeds and the library is still loaded.
    ASSERT_TRUE(run_here().has_value());
    const auto loaded = state().indexing_run_state();
    ASSERT_EQ(loaded.sourceFolders.size(), 1U);
    EXPECT_EQ(loaded.indexingSummary, models::IndexingSummary{});
}

TEST_F(SetupHookTest, PendingImagesAndAReadyRuntimeStartAnEmbeddingRun) {
    add_pending_image();
    const fs::path resources = resources_with_models();
    ASSERT_TRUE(run_here(resources).has_value());
    EXPECT_TRUE(fs::exists(fs::path(status_.models_dir) / "siglip2_base" / "model_manifest.json"));
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_EQ(app_.thread_names(), std::vector<std::string>{"quistal-embed"});
    // The image file does not exist, so the run attempts it and records the failure.
    const auto completed = app_.events_of<events::EmbeddingCompleted>();
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0].summary.attempted, 1U);
}

TEST_F(SetupHookTest, PendingImagesWithAModelFileMissingStartNothing) {
    add_pending_image();
    const fs::path resources = resources_with_models();
    // The image is pending as in the test before, so the absent text encoder alone must keep the
    // run from starting.
    fs::remove(resources / "models" / "siglip2_base" / "text_encoder.onnx");
    ASSERT_TRUE(run_here(resources).has_value());
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_TRUE(app_.thread_names().empty());
}

}  // namespace
}  // namespace quistal::app
