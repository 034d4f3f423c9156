// The folder scanner at its per-library cap and under the run control's pause and resume.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "scanner_fixture.h"

namespace quistal::scanner::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// `count` tiny image files spread over 50 sub-folders of `root`.
void fill_library(const fs::path& root, int count) {
    for (int folder = 0; folder < 50; ++folder) fs::create_directories(root / std::to_string(folder));
    for (int i = 0; i < count; ++i) {
        write_file(root / std::to_string(i % 50) / ("img" + std::to_string(i) + ".jpg"), 1);
    }
}

TEST_F(ScannerTest, ExactlyFiftyThousandFilesAreTakenWholeAndOneMoreCapsTheLibrary) {
    const fs::path root = make_folder("big");
    fill_library(root, 50'000);
    const models::SourceFolder folder = add_library_folder(root);

    const models::IndexingRunState whole = scan_ok({folder});
    EXPECT_EQ(whole.sourceFolders[0].sizeLabel, "50000 files");
    EXPECT_EQ(whole.sourceFolders[0].discovered, 50'000U);
    EXPECT_EQ(whole.sourceFolders[0].status, "ready");
    EXPECT_EQ(current_locations(folder.id), 50'000);
    EXPECT_EQ(whole.indexingSummary.discovered, 50'000U);

    // With one more image the walk stops at the 50,001st it meets, wherever that is; a file seen
    // before that the walk did not reach becomes missing.
    write_file(root / "one-more.jpg", 1);
    const models::IndexingRunState capped = scan_ok({folder});
    EXPECT_EQ(capped.sourceFolders[0].sizeLabel, "50000+ files");
    EXPECT_EQ(capped.sourceFolders[0].discovered, 50'000U);
    EXPECT_EQ(capped.sourceFolders[0].status, "ready");
    EXPECT_EQ(current_locations(folder.id), 50'000);
    const std::int64_t assets = integer_of("SELECT COUNT(*) FROM assets");
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM assets WHERE status = 'missing'"), assets - 50'000);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM assets WHERE status = 'discovered'"), 50'000);

    const auto events = progress();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<0>(events.back()), 50'000U);
    // Two scans of 200 events plus a final one each.
    EXPECT_EQ(events.size(), 2U * (50'000 / 250 + 1));
}

TEST_F(ScannerTest, PausedBeforeTheFirstLibraryTheScanWaitsUntilResumedFromAnotherThread) {
    const fs::path root = make_folder("waiting");
    fill_library(root, 10);
    const models::SourceFolder folder = add_library_folder(root);
    ASSERT_TRUE(control_.begin_run().started);
    ASSERT_TRUE(control_.pause());

    auto scanned = std::async(std::launch::async, [&] { return scan({folder}); });
    EXPECT_EQ(scanned.wait_for(200ms), std::future_status::timeout);
    EXPECT_TRUE(statuses_.reports().empty());

    ASSERT_TRUE(control_.resume());
    ASSERT_EQ(scanned.wait_for(30s), std::future_status::ready);
    auto state = scanned.get();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->sourceFolders[0].sizeLabel, "10 files");
}

TEST_F(ScannerTest, PausedScanLeavesTheCatalogueWritableAndResumesToTheEnd) {
    const fs::path root = make_folder("pausing");
    fill_library(root, 6'000);
    const models::SourceFolder folder = add_library_folder(root);
    const indexing::RunStart run = control_.begin_run();

    auto scanned = std::async(std::launch::async, [&] { return scan({folder}); });
    // Pause from this thread once the scan is under way; it stops at its next checkpoint, most
    // likely in the middle of a batch.
    ASSERT_TRUE(emitter_.wait_for_count(1));
    ASSERT_TRUE(control_.pause());
    ASSERT_EQ(scanned.wait_for(300ms), std::future_status::timeout)
        << "the scan ended before the pause reached it";

    // Another connection can write while the scan stands paused: the scan waits holding no
    // write lock. (Were the batch left open, this would fail with "database is locked" after the
    // busy timeout.)
    auto other = expect_ok(db::Connection::open(sqlite_path()));
    auto write = other.execute("UPDATE libraries SET updated_at = datetime('now') WHERE id = ?1",
                               {folder.id});
    EXPECT_TRUE(write.has_value()) << write.error();
    // Every file taken before the pause is committed and visible.
    const std::int64_t visible = current_locations(folder.id);
    EXPECT_GE(visible, 250);
    EXPECT_LT(visible, 6'000);
    EXPECT_EQ(scanned.wait_for(100ms), std::future_status::timeout);
    EXPECT_EQ(current_locations(folder.id), visible);

    ASSERT_TRUE(control_.resume());
    ASSERT_EQ(scanned.wait_for(60s), std::future_status::ready);
    auto state = scanned.get();
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ(state->sourceFolders[0].sizeLabel, "6000 files");
    EXPECT_EQ(current_locations(folder.id), 6'000);
    control_.finish_run(run.run_id);
}

}  // namespace
}  // namespace quistal::scanner::testing
