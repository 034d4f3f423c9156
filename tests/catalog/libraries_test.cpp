// Library operations on a real catalogue: the folder list with its statuses and counts,
// relocation, the watcher's transitions, watch events and relocation samples.
#include "catalog/libraries.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using testing::expect_ok;

// One row of the rule table: the two stored statuses that go in and the folder status that comes
// out. They are plain strings, so a misspelt status would still compile and be treated as an
// unknown one.
struct FolderStatusCase {
  const char* library_status;
  const char* job_status;
  const char* folder_status;
};

class FolderStatusTest : public ::testing::TestWithParam<FolderStatusCase> {};

TEST_P(FolderStatusTest, FirstMatchingRuleWins) {
  EXPECT_EQ(folder_status(GetParam().library_status, GetParam().job_status),
            GetParam().folder_status);
}

// The cases pin the precedence. A missing library wins over its job, even over an error. For an
// active one the job decides: error and paused pass through, running is shown as queued, and
// completed becomes ready. An empty or unknown job status ends at queued, which is also what
// load_libraries reports for a library without a scan job.
INSTANTIATE_TEST_SUITE_P(
    Rules, FolderStatusTest,
    ::testing::Values(FolderStatusCase{"missing", "completed", "missing"},
                      FolderStatusCase{"missing", "error", "missing"},
                      FolderStatusCase{"active", "error", "error"},
                      FolderStatusCase{"active", "queued", "queued"},
                      FolderStatusCase{"active", "running", "queued"},
                      FolderStatusCase{"active", "paused", "paused"},
                      FolderStatusCase{"active", "completed", "ready"},
                      FolderStatusCase{"active", "", "queued"},
                      FolderStatusCase{"active", "ignored", "queued"}));

class LibrariesTest : public testing::CatalogTest {
 protected:
  // The id is derived from the library with scan_job_id, because that is how the listing finds a
  // library's scan job. A job inserted under another id would leave the folder at "queued"
  // whatever its status.
  void add_scan_job(const std::string& library_id, const std::string& status) {
    exec("INSERT INTO index_jobs (id, job_type, status, created_at, updated_at) "
         "VALUES (?1, 'scan_library', ?2, datetime('now'), datetime('now'))",
         {scan_job_id(library_id), status});
  }
  // Goes through the public listing, so a paused or removed library gives nullopt just like an
  // unknown one. The tests dereference the result unchecked and must therefore ask for a library
  // that is listed.
  std::optional<models::SourceFolder> folder(const std::string& id) {
    for (auto& f : expect_ok(load_libraries(sqlite_path()))) {
      if (f.id == id) return f;
    }
    return std::nullopt;
  }
};

TEST_F(LibrariesTest, ListsActiveAndMissingLibrariesNewestFirstThenByName) {
  // Inserted as B before A with equal times, so insertion order can't pass for the order by name.
  // The paused and removed libraries carry the latest date and would head the list if the filter
  // let them through.
  add_library("lib-b", "B", "/b", "active", "2024-01-01 00:00:00");
  add_library("lib-a", "A", "/a", "active", "2024-01-01 00:00:00");
  add_library("lib-new", "Z", "/z", "missing", "2024-06-01 00:00:00");
  add_library("lib-paused", "P", "/p", "paused", "2024-09-01 00:00:00");
  add_library("lib-removed", "R", "/r", "removed", "2024-09-01 00:00:00");

  const auto folders = expect_ok(load_libraries(sqlite_path()));
  ASSERT_EQ(folders.size(), 3U);
  EXPECT_EQ(folders[0].id, "lib-new");
  EXPECT_EQ(folders[1].id, "lib-a");
  EXPECT_EQ(folders[2].id, "lib-b");
  // Compares the whole struct, so a new field with another default shows up here. There is no scan
  // job and no asset, which gives "queued" and two zero counts.
  EXPECT_EQ(folders[1], (models::SourceFolder{.id = "lib-a",
                                              .name = "A",
                                              .path = "/a",
                                              .sizeLabel = "Saved",
                                              .selected = true,
                                              .status = "queued",
                                              .discovered = 0,
                                              .indexed = 0}));
  EXPECT_EQ(folders[0].status, "missing");
}

TEST_F(LibrariesTest, TheStatusComesFromTheLibraryAndItsScanJob) {
  add_library("lib-running", "R", "/r");
  add_scan_job("lib-running", "running");
  add_library("lib-done", "D", "/d");
  add_scan_job("lib-done", "completed");
  add_library("lib-gone", "G", "/g", "missing");
  add_scan_job("lib-gone", "completed");
  // A job of another type under the scan job's id does not count.
  add_library("lib-odd", "O", "/o");
  // If the lookup matched by id alone, this completed job would make the folder "ready". Expecting
  // "queued" below shows that the job type is checked as well.
  exec("INSERT INTO index_jobs (id, job_type, status, created_at, updated_at) "
       "VALUES (?1, 'embedding_image', 'completed', datetime('now'), datetime('now'))",
       {scan_job_id("lib-odd")});

  EXPECT_EQ(folder("lib-running")->status, "queued");
  EXPECT_EQ(folder("lib-done")->status, "ready");
  EXPECT_EQ(folder("lib-gone")->status, "missing");
  EXPECT_EQ(folder("lib-odd")->status, "queued");
}

TEST_F(LibrariesTest, CountsDistinctCurrentAssetsAndThoseWithAnyReadyEmbedding) {
  add_library("lib", "L", "/l");
  add_library("other", "O", "/o");
  add_asset("a1", "one.jpg");
  add_asset("a2", "two.jpg");
  add_asset("a3", "three.jpg");
  add_asset("a4", "four.jpg");
  add_location("a1", "lib", "/l/one.jpg");
  add_location("a1", "lib", "/l/copy/one.jpg");  // two current locations, one asset
  add_location("a2", "lib", "/l/two.jpg");
  add_location("a3", "lib", "/l/three.jpg", /*current=*/false);
  add_location("a4", "other", "/o/four.jpg");
  // With two locations and two ready embeddings, a1 yields four rows in a plain join. It must
  // still count once, both as discovered and as indexed.
  add_embedding("a1", "siglip2_base");
  add_embedding("a1", "nomic_v15");
  add_embedding("a2", "nomic_v15");  // another profile still counts
  add_embedding("a3", "siglip2_base");
  add_embedding("a4", "siglip2_base", "error");

  const auto lib = *folder("lib");
  // Discovered are a1 and a2: a3 has no current location, and a4 belongs to the other library.
  // Both have a ready embedding, so indexed is 2 as well. In the other library a4 is discovered,
  // but its embedding is in error and doesn't count.
  EXPECT_EQ(lib.discovered, 2U);
  EXPECT_EQ(lib.indexed, 2U);
  const auto other = *folder("other");
  EXPECT_EQ(other.discovered, 1U);
  EXPECT_EQ(other.indexed, 0U);
}

// Sets up a missing library at /old/photos with one location for each case: in a subfolder,
// directly under the root, in a sibling folder with a similar name, and no longer current. The
// tests check which of the four paths move.
class RelocationTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    // The base class comes first, since the lines below need its folder and catalogue. The library
    // and the assets are added before the locations that refer to them.
    CatalogTest::SetUp();
    new_root_ = folder_.path() / "moved";
    // The target must really exist, because relocate_library refuses a path that is not a folder.
    std::filesystem::create_directories(new_root_);
    add_library("lib", "photos", "/old/photos", "missing");
    add_asset("a1", "a.jpg");
    add_asset("a2", "b.jpg");
    add_asset("a3", "c.jpg");
    add_asset("a4", "d.jpg");
    loc_inside_ = add_location("a1", "lib", "/old/photos/sub/a.jpg");
    loc_sibling_ = add_location("a2", "lib", "/old/photos2/b.jpg");
    loc_stale_ = add_location("a3", "lib", "/old/photos/c.jpg", /*current=*/false);
    loc_top_ = add_location("a4", "lib", "/old/photos/d.jpg");
  }
  std::string path_of(const std::string& location) {
    return *text_of("SELECT path FROM asset_locations WHERE id = ?1", {location});
  }

  std::filesystem::path new_root_;
  std::string loc_inside_, loc_sibling_, loc_stale_, loc_top_;
};

TEST_F(RelocationTest, MovesCurrentLocationsUnderTheOldRootByWholeComponents) {
  // Traced for the first location: "/old/photos/sub/a.jpg" lies under "/old/photos", the rest is
  // "sub/a.jpg", and it is appended to the new root. The library's name is taken from the last
  // component of that root, so "photos" becomes "moved".
  expect_ok(relocate_library(sqlite_path(), "lib", new_root_));

  const std::string root = new_root_.native();
  EXPECT_EQ(path_of(loc_inside_), root + "/sub/a.jpg");
  EXPECT_EQ(path_of(loc_top_), root + "/d.jpg");
  // "/old/photos2" only shares a text prefix with "/old/photos".
  EXPECT_EQ(path_of(loc_sibling_), "/old/photos2/b.jpg");
  // Locations that are not current stay where they were.
  EXPECT_EQ(path_of(loc_stale_), "/old/photos/c.jpg");
  // Location ids are not recomputed, the library keeps its id and becomes active.
  EXPECT_EQ(*text_of("SELECT name || '|' || root_path || '|' || status FROM libraries "
                     "WHERE id = 'lib'"),
            "moved|" + root + "|active");
}

TEST_F(RelocationTest, AnOldRootWrittenWithATrailingSlashStillMatchesByComponents) {
  // With the slash stored, adding another one to form a prefix would give "/old/photos//", which
  // matches no location. Comparing by components makes both spellings of the root equal.
  exec("UPDATE libraries SET root_path = '/old/photos/' WHERE id = 'lib'");
  expect_ok(relocate_library(sqlite_path(), "lib", new_root_));
  EXPECT_EQ(path_of(loc_inside_), new_root_.native() + "/sub/a.jpg");
  EXPECT_EQ(path_of(loc_sibling_), "/old/photos2/b.jpg");
}

TEST_F(RelocationTest, RelocatingToTheSameFolderKeepsPathsAndRefreshesSightings) {
  // The old and the new root are now the same text, so the move has to map each path to itself
  // without losing or doubling a part.
  exec("UPDATE libraries SET root_path = ?1 WHERE id = 'lib'", {new_root_.native()});
  exec("UPDATE asset_locations SET path = ?1 || '/x.jpg' WHERE id = ?2",
       {new_root_.native(), loc_inside_});
  expect_ok(relocate_library(sqlite_path(), "lib", new_root_));
  EXPECT_EQ(path_of(loc_inside_), new_root_.native() + "/x.jpg");
  // The path looks the same whether or not the row was written, so the sighting time is what
  // proves that the location was updated.
  EXPECT_NE(*text_of("SELECT last_seen_at FROM asset_locations WHERE id = ?1", {loc_inside_}),
            "2024-01-01 00:00:00");
}

TEST_F(RelocationTest, TheFileSystemRootNamesTheLibraryFolder) {
  // The root has no last component to take a name from, hence the fixed "Folder". It also ends in
  // a slash already, so a plain join with "/" would give "//sub/a.jpg".
  expect_ok(relocate_library(sqlite_path(), "lib", "/"));
  EXPECT_EQ(*text_of("SELECT name FROM libraries WHERE id = 'lib'"), "Folder");
  EXPECT_EQ(path_of(loc_inside_), "/sub/a.jpg");
}

TEST_F(RelocationTest, RefusesUnknownLibrariesAndTargetsThatAreNotFoldersChangingNothing) {
  // The target is a valid folder here, so the error can come from nothing but the unknown id.
  auto unknown = relocate_library(sqlite_path(), "nope", new_root_);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "library not found");

  const auto file = folder_.path() / "file.jpg";
  std::ofstream(file) << "x";
  // An existing file and an absent path get the same message, so a caller can't tell the two apart
  // by it.
  for (const auto& target : {file, folder_.path() / "absent"}) {
    auto refused = relocate_library(sqlite_path(), "lib", target);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "new folder is not readable");
  }
  EXPECT_EQ(path_of(loc_inside_), "/old/photos/sub/a.jpg");
  EXPECT_EQ(*text_of("SELECT status FROM libraries WHERE id = 'lib'"), "missing");
}

TEST_F(RelocationTest, ATargetWhosePathIsNotUtf8IsRefused) {
  const auto target = folder_.path() / "bad\xFFname";
  // The folder is really created, so the refusal is due to the encoding of its path and not to a
  // missing target, which would give "new folder is not readable".
  std::filesystem::create_directories(target);
  auto refused = relocate_library(sqlite_path(), "lib", target);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "new folder path is not valid UTF-8: " + path_text_lossy(target));
  EXPECT_EQ(*text_of("SELECT root_path FROM libraries WHERE id = 'lib'"), "/old/photos");
}

TEST_F(RelocationTest, AFailureInsideTheTransactionRollsBackTheWholeMove) {
  // A trigger makes the second location update fail after the library row and the first
  // location have been changed.
  exec("CREATE TRIGGER refuse AFTER UPDATE OF path ON asset_locations "
       "WHEN NEW.path LIKE '%/d.jpg' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // RAISE(ABORT) undoes just the statement that failed and leaves the transaction open with its
  // earlier changes. The old values checked below therefore come back because relocate_library
  // rolls the transaction back, not because of the trigger. The trigger's own text arrives as the
  // error.
  auto moved = relocate_library(sqlite_path(), "lib", new_root_);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error(), "refused");
  EXPECT_EQ(path_of(loc_inside_), "/old/photos/sub/a.jpg");
  EXPECT_EQ(*text_of("SELECT root_path || '|' || status FROM libraries WHERE id = 'lib'"),
            "/old/photos|missing");
}

TEST_F(RelocationTest, WaitsForAWriterThatHoldsTheCatalogueInsteadOfFailing) {
  // Another writer (a plain SQLite handle, as another process would hold it) keeps the write
  // lock for a second. A relocation that read inside its transaction would fail at once with
  // "database is locked"; one whose transaction starts with a write waits its turn.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(sqlite_path().c_str(), &raw), SQLITE_OK);
  // Declared before the thread that uses the handle and closed at the end of the test, after the
  // join, so the COMMIT never meets a closed connection.
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(raw, sqlite3_close);
  ASSERT_EQ(sqlite3_exec(holder.get(),
                         "BEGIN IMMEDIATE; UPDATE libraries SET name = 'held' WHERE id = 'lib'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(sqlite3_exec(holder.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  // Starts while the lock is still held, so it succeeds only if its connection is willing to wait
  // longer than the one second the holder sleeps.
  auto moved = relocate_library(sqlite_path(), "lib", new_root_);
  // Joined before the assertion below, because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the whole process.
  releaser.join();
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(path_of(loc_inside_), new_root_.native() + "/sub/a.jpg");
  // The holder committed the name 'held' first. Reading "moved" shows that the relocation was
  // applied after that commit and on top of it.
  EXPECT_EQ(*text_of("SELECT name FROM libraries WHERE id = 'lib'"), "moved");
}

TEST_F(LibrariesTest, MissingAndActiveTransitionsAnswerWhetherTheyChangedSomething) {
  add_library("lib", "L", "/l");
  add_library("gone", "G", "/g", "removed");
  // The answer is true just when the stored status changed, so marking an active library active
  // gives false. The calls build on each other: active to missing, missing again, then back to
  // active.
  EXPECT_FALSE(expect_ok(mark_library_active(sqlite_path(), "lib")));
  EXPECT_TRUE(expect_ok(mark_library_missing(sqlite_path(), "lib")));
  EXPECT_FALSE(expect_ok(mark_library_missing(sqlite_path(), "lib")));
  EXPECT_TRUE(expect_ok(mark_library_active(sqlite_path(), "lib")));
  // A removed library is not turned into a missing one, which would bring it back into the folder
  // list. An unknown id is no error either, it simply changes nothing.
  EXPECT_FALSE(expect_ok(mark_library_missing(sqlite_path(), "gone")));
  EXPECT_FALSE(expect_ok(mark_library_missing(sqlite_path(), "unknown")));
  EXPECT_EQ(*text_of("SELECT status FROM libraries WHERE id = 'gone'"), "removed");
}

TEST_F(LibrariesTest, RepeatedWatchEventsKeepOneRowWithTheLatestState) {
  add_library("lib", "L", "/l");
  expect_ok(record_library_watch_event(sqlite_path(), "lib", "/l/x.jpg", "modify", "pending"));
  // The table holds a single row at this point, so no WHERE is needed. The old time and the filled
  // columns make it visible that the next recording starts the event afresh.
  exec("UPDATE library_watch_events SET created_at = '2000-01-01 00:00:00', "
       "processed_at = 'then', error = 'old'");
  expect_ok(record_library_watch_event(sqlite_path(), "lib", "/l/x.jpg", "modify", "pending"));
  expect_ok(record_library_watch_event(sqlite_path(), "lib", "/l/x.jpg", "periodic_rescan",
                                       "pending"));

  // Three recordings leave two rows: the row id comes from library, path and event kind, so the
  // second "modify" reuses the first row and "periodic_rescan" gets its own. The reused row has a
  // new creation time and an empty processing time and error.
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM library_watch_events"), 2);
  EXPECT_EQ(*text_of("SELECT status || '|' || (created_at > '2000-01-01 00:00:00') || '|' || "
                     "COALESCE(processed_at, 'null') || '|' || COALESCE(error, 'null') "
                     "FROM library_watch_events WHERE id = ?1",
                     {watch_id("lib", "/l/x.jpg", "modify")}),
            "pending|1|null|null");
  // The event log references its library.
  EXPECT_FALSE(record_library_watch_event(sqlite_path(), "unknown", "/x", "modify", "pending")
                   .has_value());
}

TEST_F(LibrariesTest, WatchEventsRecordedTogetherLeaveTheRowsThatRecordingThemOneByOneLeaves) {
  add_library("a", "A", "/a");
  add_library("b", "B", "/b");
  // Of the five events one is refused and the last repeats the first, which leaves three rows. The
  // refused one stands in the middle, so stopping at the first failure would lose library b's
  // event, and rolling back would lose the ones before it.
  const std::vector<LibraryWatchEvent> events = {
      {"a", "/a/x.jpg", "created", "pending"},
      {"a", "/a/x.jpg", "modified", "pending"},
      {"unknown", "/u/y.jpg", "created", "pending"},  // refused: no such library
      {"b", "/b/y.jpg", "created", "pending"},
      {"a", "/a/x.jpg", "created", "pending"},
  };
  // An earlier, handled row for the first event.
  const auto seed = [&] {
    exec("DELETE FROM library_watch_events");
    expect_ok(record_library_watch_event(sqlite_path(), "a", "/a/x.jpg", "created", "done"));
    exec("UPDATE library_watch_events SET created_at = '2000-01-01 00:00:00', "
         "processed_at = 'then', error = 'old'");
  };
  // Folds the table into one string that can be compared between the two rounds. Creation times
  // differ from round to round, so they are reduced to whether they are newer than the seeded one.
  // The COALESCE calls matter: group_concat skips NULLs, and a row with an empty error would
  // silently drop out.
  const auto rows = [&] {
    return text_of(
        "SELECT group_concat(id || '|' || library_id || '|' || path || '|' || event_kind || '|' || "
        "status || '|' || (created_at > '2000-01-01 00:00:00') || '|' || "
        "COALESCE(processed_at, 'null') || '|' || COALESCE(error, 'null'), ';') "
        "FROM (SELECT * FROM library_watch_events ORDER BY id)");
  };

  seed();
  for (const LibraryWatchEvent& event : events) {
    // The result is dropped on purpose, since the event of the unknown library is expected to fail
    // and must not end the loop.
    [[maybe_unused]] auto recorded = record_library_watch_event(
        sqlite_path(), event.library_id, event.path, event.event_kind, event.status);
  }
  const auto one_by_one = rows();
  ASSERT_EQ(integer_of("SELECT COUNT(*) FROM library_watch_events"), 3);

  // Puts the table back to the same single handled row, so that both rounds start from equal
  // ground.
  seed();
  const auto together = record_library_watch_events(sqlite_path(), events);
  // An error does not mean that nothing was stored: the refused event is reported, while the rows
  // of the valid events before and after it remain.
  ASSERT_FALSE(together.has_value());
  EXPECT_NE(together.error().find("FOREIGN KEY"), std::string::npos) << together.error();
  EXPECT_EQ(rows(), one_by_one);
}

TEST_F(LibrariesTest, RelocationSamplesAreCurrentLiveFilesNewestFirstWithinTheClampedLimit) {
  add_library("lib", "L", "/l");
  // Seventy files are more than the largest number of samples returned, so the upper clamp can
  // show. Each is one second newer than the one before: i = 69 gives 00:01:09 and is the newest.
  // That one has no hash, so the first sample also covers the empty case.
  for (int i = 0; i < 70; ++i) {
    const std::string id = "a" + std::to_string(i);
    char seen[32];
    std::snprintf(seen, sizeof seen, "2024-01-01 00:%02d:%02d", i / 60, i % 60);
    add_asset(id, id + ".jpg", "jpg", seen, "discovered",
              i == 69 ? std::nullopt : std::optional<std::string>("10:" + std::to_string(i)));
    add_location(id, "lib", "/l/" + id + ".jpg");
  }
  // Both extra files are dated 2030 and would take the first places if removed assets or outdated
  // locations were let through.
  add_asset("removed", "removed.jpg", "jpg", "2030-01-01 00:00:00", "removed");
  add_location("removed", "lib", "/l/removed.jpg");
  add_asset("stale", "stale.jpg", "jpg", "2030-01-01 00:00:00");
  add_location("stale", "lib", "/l/stale.jpg", /*current=*/false);

  const auto newest = expect_ok(load_library_relocation_samples(sqlite_path(), "lib", 3));
  EXPECT_EQ(newest, (std::vector<LibraryRelocationSample>{
                        {"/l/a69.jpg", std::nullopt},
                        {"/l/a68.jpg", "10:68"},
                        {"/l/a67.jpg", "10:67"}}));
  // The limit is clamped to 1 through 64: 0 gives 1 and 500 gives 64. The two huge values give 32
  // instead of 64. 2^63 is the smallest number that no longer fits a signed 64-bit integer, so
  // such limits fall back to a fixed count and are not clamped.
  EXPECT_EQ(expect_ok(load_library_relocation_samples(sqlite_path(), "lib", 0)).size(), 1U);
  EXPECT_EQ(expect_ok(load_library_relocation_samples(sqlite_path(), "lib", 500)).size(), 64U);
  EXPECT_EQ(expect_ok(load_library_relocation_samples(sqlite_path(), "lib", UINT64_MAX)).size(),
            32U);
  EXPECT_EQ(
      expect_ok(load_library_relocation_samples(sqlite_path(), "lib", std::uint64_t{1} << 63))
          .size(),
      32U);
}

}  // namespace
}  // namespace quistal::db
