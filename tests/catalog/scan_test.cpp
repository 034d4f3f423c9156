// Scan jobs and the scanner's per-library bookkeeping on a real catalogue.
#include <gtest/gtest.h>

#include <algorithm>

#include "catalog/listings.h"
#include "catalog/rescan.h"
#include "catalog/scan_jobs.h"
#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using testing::expect_ok;

// Drives two sets of catalogue calls and reads the result back with SQL. Scan jobs are rows in
// index_jobs: preparing queues them, status updates move them along, and recovery requeues the
// ones left running. A rescan is a sequence on one open connection: begin, confirm the locations
// found, then finalize, which drops the unconfirmed locations and marks assets without a current
// one as missing. The job functions take the database path, while the rescan functions take the
// connection itself, because confirmations count only on the connection that began the rescan.
models::SourceFolder folder(const std::string& id, bool selected) {
  return models::SourceFolder{.id = id, .name = id, .path = "/" + id, .selected = selected};
}

class ScanJobsTest : public testing::CatalogTest {
 protected:
  // The columns text is spliced in as an SQL expression, so a test can join several fields into
  // one string and compare them at once. In SQLite, joining NULL with || gives NULL, so fields
  // that may be NULL need COALESCE.
  std::string job(const std::string& library_id, const std::string& columns) {
    return text_of("SELECT " + columns + " FROM index_jobs WHERE id = ?1",
                   {scan_job_id(library_id)})
        .value_or("<no job>");
  }
};

TEST_F(ScanJobsTest, QueuesSelectedFoldersWithTheirPositionInTheWholeList) {
  // Priority is the index in the full list, counting folders that are not selected: "one" uses up
  // 0 without getting a job, so "two" gets 1.0 and "three" gets 2.0.
  expect_ok(prepare_scan_jobs(sqlite_path(),
                              {folder("one", false), folder("two", true), folder("three", true)}));
  EXPECT_EQ(job("one", "status"), "<no job>");
  EXPECT_EQ(job("two", "job_type || '|' || priority || '|' || status || '|' || attempts || '|' || "
                       "COALESCE(asset_id, 'null') || COALESCE(started_at, 'null')"),
            "scan_library|1.0|queued|0|nullnull");
  // The typeof prefix pins the storage class as well as the value: an integer priority would read
  // "integer2".
  EXPECT_EQ(job("three", "typeof(priority) || priority"), "real2.0");
}

TEST_F(ScanJobsTest, PreparingAgainRequeuesEvenARunningJobAndKeepsAttemptsAndCreation) {
  expect_ok(prepare_scan_jobs(sqlite_path(), {folder("lib", true)}));
  // Fills the columns a requeue must clear as well as those it must keep, so that both outcomes
  // show in the single comparison below.
  exec("UPDATE index_jobs SET status = 'running', error = 'e', attempts = 4, "
       "created_at = '2000-01-01 00:00:00', started_at = 's', finished_at = 'f'");
  // "lib" moves from index 0 to index 1, so its priority must change from 0.0 to 1.0 on the
  // existing row.
  expect_ok(prepare_scan_jobs(sqlite_path(), {folder("x", false), folder("lib", true)}));
  EXPECT_EQ(job("lib", "status || '|' || priority || '|' || COALESCE(error, 'null') || '|' || "
                       "attempts || '|' || created_at || '|' || COALESCE(started_at, 'null') || "
                       "'|' || COALESCE(finished_at, 'null')"),
            "queued|1.0|null|4|2000-01-01 00:00:00|null|null");
}

TEST_F(ScanJobsTest, APreparationFailureLeavesNoJobBehind) {
  // The trigger refuses only the second folder's job. "good" comes first in the list, so a count
  // of zero shows that the whole preparation is undone, not just the failing insert.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON index_jobs WHEN NEW.id = 'scan-bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto prepared = prepare_scan_jobs(sqlite_path(), {folder("good", true), folder("bad", true)});
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "refused");
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs"), 0);
}

TEST_F(ScanJobsTest, StartTimeIsKeptFromTheFirstStartWhileTheFinishTimeMoves) {
  expect_ok(prepare_scan_jobs(sqlite_path(), {folder("lib", true)}));
  // The last two arguments ask for a start stamp and a finish stamp, in that order.
  expect_ok(update_scan_job_status(sqlite_path(), "lib", "running", std::nullopt, true, false));
  // Marker texts no clock could produce make a kept or replaced stamp visible even when two
  // updates fall within the same second.
  exec("UPDATE index_jobs SET started_at = 'first start', finished_at = 'old finish'");

  // A second start finds started_at already set and leaves it; with the finish flag off,
  // finished_at stays too.
  expect_ok(update_scan_job_status(sqlite_path(), "lib", "running", std::nullopt, true, false));
  EXPECT_EQ(job("lib", "status || '|' || started_at || '|' || finished_at"),
            "running|first start|old finish");

  expect_ok(update_scan_job_status(sqlite_path(), "lib", "error",
                                   std::string("scan completed with read errors"), false, true));
  EXPECT_EQ(job("lib", "status || '|' || error || '|' || started_at"),
            "error|scan completed with read errors|first start");
  EXPECT_NE(job("lib", "finished_at"), "old finish");

  exec("UPDATE index_jobs SET finished_at = 'old finish'");
  // Passing no error clears the text stored by the previous update, so a completed job does not
  // carry an old failure.
  expect_ok(update_scan_job_status(sqlite_path(), "lib", "completed", std::nullopt, false, true));
  EXPECT_EQ(job("lib", "status || '|' || COALESCE(error, 'null')"), "completed|null");
  EXPECT_NE(job("lib", "finished_at"), "old finish");
}

TEST_F(ScanJobsTest, UpdatingAJobThatDoesNotExistCreatesNothing) {
  // An update that matches no row still counts as success, so a caller cannot learn from the
  // result whether the job exists.
  expect_ok(update_scan_job_status(sqlite_path(), "ghost", "running", std::nullopt, true, false));
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs"), 0);
}

TEST_F(ScanJobsTest, RecoveryRequeuesOnlyRunningScanJobs) {
  expect_ok(prepare_scan_jobs(sqlite_path(),
                              {folder("run", true), folder("pause", true), folder("done", true)}));
  exec("UPDATE index_jobs SET status = 'running', started_at = 's' WHERE id = 'scan-run'");
  exec("UPDATE index_jobs SET status = 'paused', started_at = 's' WHERE id = 'scan-pause'");
  exec("UPDATE index_jobs SET status = 'completed' WHERE id = 'scan-done'");
  // This row is also running but has another job type, so recovery that filtered on status alone
  // would requeue it and return 2.
  exec("INSERT INTO index_jobs (id, job_type, status, created_at, updated_at) "
       "VALUES ('embedding:x', 'embedding_image', 'running', 'c', 'u')");

  EXPECT_EQ(expect_ok(recover_interrupted_scan_jobs(sqlite_path())), 1U);
  EXPECT_EQ(job("run", "status || '|' || COALESCE(started_at, 'null')"), "queued|null");
  EXPECT_EQ(job("pause", "status || '|' || started_at"), "paused|s");
  EXPECT_EQ(job("done", "status"), "completed");
  EXPECT_EQ(*text_of("SELECT status FROM index_jobs WHERE id = 'embedding:x'"), "running");
}

// Each asset stands for one outcome of a rescan of "lib": "kept" can be confirmed, "deleted-file"
// loses its only location, "elsewhere" has a second location in another library, and "removed" has
// a status that finalizing must not overwrite.
class RescanTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    add_library("lib", "L", "/l");
    add_library("other", "O", "/o");
    add_asset("kept", "kept.jpg");
    add_asset("deleted-file", "gone.jpg");
    add_asset("elsewhere", "shared.jpg");
    add_asset("removed", "removed.jpg", "jpg", "2024-01-01 00:00:00", "removed");
    add_location("kept", "lib", "/l/kept.jpg");
    add_location("deleted-file", "lib", "/l/gone.jpg");
    add_location("elsewhere", "lib", "/l/shared.jpg");
    add_location("elsewhere", "other", "/o/shared.jpg");
    add_location("removed", "lib", "/l/removed.jpg");
    scanner_ = expect_ok(Connection::open(sqlite_path()));
  }

  // The listing has one entry per current location, not per asset, so an asset with two paths
  // appears twice. Sorting keeps the comparisons independent of the listing's own order.
  std::vector<std::string> listed_paths() {
    std::vector<std::string> paths;
    for (const auto& asset : expect_ok(load_assets(sqlite_path(), 500, std::nullopt))) {
      paths.push_back(asset.path);
    }
    std::ranges::sort(paths);
    return paths;
  }
  std::int64_t is_current(const std::string& library_id, const std::string& path) {
    return integer_of("SELECT is_current FROM asset_locations WHERE id = ?1",
                      {location_id(library_id, path)});
  }
  std::string asset_status(const std::string& id) {
    return *text_of("SELECT status FROM assets WHERE id = ?1", {id});
  }

  // Separate from the fixture's db() connection, and optional so that a test can close it in the
  // middle of a rescan.
  std::optional<Connection> scanner_;
};

TEST_F(RescanTest, ImagesStayListedWhileTheirLibraryIsBeingRescanned) {
  const auto before = listed_paths();
  expect_ok(begin_library_rescan(*scanner_, "lib"));
  // Other connections (listings, searches, the summary) still see every image.
  EXPECT_EQ(listed_paths(), before);
  EXPECT_EQ(is_current("lib", "/l/kept.jpg"), 1);
}

TEST_F(RescanTest, FinalizeDropsWhatTheScanDidNotConfirmAndMarksOrphansMissing) {
  expect_ok(begin_library_rescan(*scanner_, "lib"));
  scanner_confirms("kept", "lib", "/l/kept.jpg", *scanner_);
  // The fixture has no such location: a confirmation also records a newly found path, here a
  // second one for an asset already known.
  scanner_confirms("kept", "lib", "/l/new/kept-copy.jpg", *scanner_);

  // "deleted-file" has no current location left; "elsewhere" is still current in "other";
  // "removed" keeps its status.
  EXPECT_EQ(expect_ok(finalize_library_rescan(*scanner_, "lib")), 1U);
  EXPECT_EQ(is_current("lib", "/l/kept.jpg"), 1);
  EXPECT_EQ(is_current("lib", "/l/new/kept-copy.jpg"), 1);
  EXPECT_EQ(is_current("lib", "/l/gone.jpg"), 0);
  EXPECT_EQ(is_current("lib", "/l/shared.jpg"), 0);
  EXPECT_EQ(is_current("other", "/o/shared.jpg"), 1);
  EXPECT_EQ(asset_status("deleted-file"), "missing");
  // An asset is an orphan only when no library holds a current location for it; /o/shared.jpg is
  // enough to keep this one.
  EXPECT_EQ(asset_status("elsewhere"), "discovered");
  EXPECT_EQ(asset_status("removed"), "removed");
  EXPECT_EQ(asset_status("kept"), "discovered");
  EXPECT_EQ(listed_paths(),
            (std::vector<std::string>{"/l/kept.jpg", "/l/new/kept-copy.jpg", "/o/shared.jpg"}));
}

TEST_F(RescanTest, ConfirmationsFromOtherConnectionsOrLibrariesDoNotCount) {
  expect_ok(begin_library_rescan(*scanner_, "lib"));
  // Two rescans are open on the same connection, so confirmations must be kept apart by library,
  // and finalizing one must not end the other.
  expect_ok(begin_library_rescan(*scanner_, "other"));
  // The watcher or a command touching a location on its own connection is not the scan.
  scanner_confirms("kept", "lib", "/l/kept.jpg", db());
  scanner_confirms("elsewhere", "other", "/o/shared.jpg", *scanner_);
  expect_ok(finalize_library_rescan(*scanner_, "lib"));
  // The location was touched after the rescan began, yet it is dropped, because the touch came
  // through db() and not through the scanner's connection.
  EXPECT_EQ(is_current("lib", "/l/kept.jpg"), 0);
  // The other library's rescan is still open and was confirmed; finishing it keeps it.
  expect_ok(finalize_library_rescan(*scanner_, "other"));
  EXPECT_EQ(is_current("other", "/o/shared.jpg"), 1);
}

TEST_F(RescanTest, AScanThatStopsBeforeFinalizeHidesNothing) {
  expect_ok(begin_library_rescan(*scanner_, "lib"));
  scanner_confirms("kept", "lib", "/l/kept.jpg", *scanner_);
  const auto before_drop = listed_paths();
  scanner_.reset();  // the scan run failed and closed its connection
  EXPECT_EQ(listed_paths(), before_drop);
  EXPECT_EQ(is_current("lib", "/l/gone.jpg"), 1);
  // A later complete scan on a new connection starts from a clean slate.
  auto next = expect_ok(Connection::open(sqlite_path()));
  expect_ok(begin_library_rescan(next, "lib"));
  // The confirmation made on the closed connection does not carry over. Nothing is confirmed here,
  // so "kept" and "deleted-file" are both orphaned, which gives 2; "elsewhere" is still current in
  // "other" and "removed" is not counted.
  EXPECT_EQ(expect_ok(finalize_library_rescan(next, "lib")), 2U);
}

TEST_F(RescanTest, ARescanThatFindsNothingMarksEveryOrphanMissing) {
  // With "kept" already missing, the count of 2 below is made up of it and "deleted-file".
  exec("UPDATE assets SET status = 'missing' WHERE id = 'kept'");
  expect_ok(begin_library_rescan(*scanner_, "lib"));
  // Assets already missing are stamped again and counted, "removed" ones are left alone.
  EXPECT_EQ(expect_ok(finalize_library_rescan(*scanner_, "lib")), 2U);
  EXPECT_EQ(asset_status("kept"), "missing");
  EXPECT_EQ(asset_status("deleted-file"), "missing");
  EXPECT_EQ(asset_status("removed"), "removed");
}

TEST_F(RescanTest, TheSameProblemKeepsOneRowThatReopensAndCountsAttempts) {
  expect_ok(upsert_error_item(*scanner_, "lib", "/l", "read_error", "1 entries could not be read"));
  // The id is built from the library, path, stage and kind but not the message, which is why a
  // changed message still finds the same row.
  const std::string id = error_id("lib", "", "/l", "scan", "read_error");
  EXPECT_EQ(*text_of("SELECT stage || '|' || error_kind || '|' || status || '|' || attempts || "
                     "'|' || COALESCE(asset_id, 'null') || '|' || library_id FROM error_items "
                     "WHERE id = ?1",
                     {id}),
            "scan|read_error|open|1|null|lib");
  // An old creation time shows whether reopening updates the row in place or replaces it.
  exec("UPDATE error_items SET created_at = '2000-01-01 00:00:00'");

  // The next rescan resolves it; finding the problem again reopens the same row.
  expect_ok(begin_library_rescan(*scanner_, "lib"));
  EXPECT_EQ(*text_of("SELECT status FROM error_items WHERE id = ?1", {id}), "resolved");
  // Attempts go from 1 to 2 and the new message replaces the old one; resolving in between does
  // not reset the count.
  expect_ok(upsert_error_item(*scanner_, "lib", "/l", "read_error", "3 entries could not be read"));
  EXPECT_EQ(*text_of("SELECT status || '|' || attempts || '|' || message || '|' || created_at "
                     "FROM error_items WHERE id = ?1",
                     {id}),
            "open|2|3 entries could not be read|2000-01-01 00:00:00");
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM error_items"), 1);
}

TEST_F(RescanTest, BeginResolvesOnlyThisLibrarysScanProblems) {
  expect_ok(upsert_error_item(*scanner_, "lib", "/l", "folder_unreadable", "folder is not readable"));
  expect_ok(upsert_error_item(*scanner_, "other", "/o", "folder_unreadable",
                              "folder is not readable"));
  // Same library but another stage. Of the three open rows, this one and the "other" library's
  // stay open, hence the count of 2.
  exec("INSERT INTO error_items (id, library_id, stage, error_kind, message, status, created_at, "
       "updated_at) VALUES ('error-x', 'lib', 'thumbnail', 'k', 'm', 'open', 'c', 'u')");
  expect_ok(begin_library_rescan(*scanner_, "lib"));
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM error_items WHERE status = 'open'"), 2);
  // The row must still be there with a new status: resolving does not delete it.
  EXPECT_EQ(*text_of("SELECT status FROM error_items WHERE library_id = 'lib' AND stage = 'scan'"),
            "resolved");
}

}  // namespace
}  // namespace quistal::db
