// The error list on a real catalogue: its four sources, their order, messages and limits.
#include "catalog/error_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using ::testing::ElementsAre;
using testing::expect_ok;

// Writes catalogue rows with plain SQL and checks what load_error_items makes of them. The fixture
// helpers each add one kind of row, and list() reads the catalogue back, so a test must finish its
// inserts before calling it. Image failures need an asset with a location, which image() supplies,
// while stored error items carry their own path. Fixed timestamps make the expected order certain,
// except where a test is about the current time.
std::vector<std::string> ids(const std::vector<models::ErrorItem>& items) {
  std::vector<std::string> result;
  for (const auto& item : items) result.push_back(item.id);
  return result;
}

class ErrorListTest : public testing::CatalogTest {
 protected:
  // The base SetUp runs before add_library, and "lib" must exist before image() is called, because
  // that is its default library.
  void SetUp() override {
    CatalogTest::SetUp();
    add_library("lib", "lib", "/lib");
  }

  // Adds the asset and its location together, since an entry takes its library and path from the
  // location. image("failed") gives the path "/lib/failed.jpg".
  void image(const std::string& id, const std::string& library = "lib") {
    add_asset(id, id + ".jpg");
    add_location(id, library, "/" + library + "/" + id + ".jpg");
  }

  // Only the asset id varies, so an asset has one job id here and a second job() call for it would
  // reuse that id. For "failed" the listed entry id becomes
  // "job:embedding:failed:siglip2_base:v:image".
  std::string job_id(const std::string& asset_id) {
    return embedding_job_id(asset_id, "siglip2_base", "v", "image");
  }

  // Passing no error text is how a test reaches the default message. created_at is just 'c', so a
  // list that sorted or stamped by it instead of updated_at would fail the comparisons.
  void job(const std::string& asset_id, const std::string& status, int attempts,
           const std::optional<std::string>& error, const std::string& updated_at) {
    exec("INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, status, attempts, "
         "error, created_at, updated_at) VALUES (?1, ?2, 'embedding_image', 'siglip2_base', ?3, "
         "?4, ?5, 'c', ?6)",
         {job_id(asset_id), asset_id, status, attempts, error, updated_at});
  }

  // The parameters put error before generated_at, but the statement binds the time as ?2 and the
  // error as ?3. Swapping two arguments would still compile, as both are optional strings.
  void failed_thumbnail(const std::string& asset_id, const std::optional<std::string>& error,
                        const std::optional<std::string>& generated_at) {
    exec("INSERT INTO thumbnails (asset_id, thumb_path, status, generated_at, error) "
         "VALUES (?1, '', 'error', ?2, ?3)",
         {asset_id, generated_at, error});
  }

  // asset_id is NULL and the path is stored in the row itself, so such an item needs no image()
  // call.
  void error_item(const std::string& id, const std::optional<std::string>& library_id,
                  const std::string& status, std::int64_t attempts,
                  const std::string& updated_at) {
    exec("INSERT INTO error_items (id, library_id, asset_id, path, stage, error_kind, message, "
         "status, attempts, created_at, updated_at) "
         "VALUES (?1, ?2, NULL, '/lib', 'scan', 'read_error', '2 entries could not be read', "
         "?3, ?4, 'c', ?5)",
         {id, library_id, status, attempts, updated_at});
  }

  // Hands over the catalogue's file path rather than a connection. Without an argument the limit
  // stays unset, which selects the loader's default and not "no limit".
  std::vector<models::ErrorItem> list(std::optional<std::uint64_t> limit = std::nullopt) {
    return expect_ok(load_error_items(sqlite_path(), limit));
  }
};

// Seven rows cover the four sources: one stored item, then a pair each of failed jobs, exhausted
// jobs and failed thumbnails. The first of each pair has no error text and must get the default
// message; the second must keep its own.
TEST_F(ErrorListTest, ListsTheFourSourcesMostRecentFirst) {
  error_item("error-item", "lib", "open", 2, "2024-05-01 00:00:00");
  image("failed");
  job("failed", "error", 3, std::nullopt, "2024-04-01 00:00:00");
  image("failed_with_text");
  job("failed_with_text", "error", 4, "cannot decode", "2024-03-01 00:00:00");
  image("stuck");
  // The job is still marked running, but three attempts are enough to list it as retry_exhausted.
  // The entry then reports status "error", not the stored "running".
  job("stuck", "running", 3, std::nullopt, "2024-02-01 00:00:00");
  image("stuck_with_text");
  job("stuck_with_text", "queued", 3, "timed out", "2024-01-15 00:00:00");
  image("preview");
  failed_thumbnail("preview", std::nullopt, "2024-01-01 00:00:00");
  image("preview_with_text");
  failed_thumbnail("preview_with_text", "not an image", "2023-12-01 00:00:00");

  const auto items = list();
  // Stops the test on a wrong count, because the checks below index up to items[6].
  ASSERT_EQ(items.size(), 7U);
  EXPECT_EQ(items[0], (models::ErrorItem{.id = "error-item",
                                         .libraryId = "lib",
                                         .assetId = std::nullopt,
                                         .path = "/lib",
                                         .stage = "scan",
                                         .errorKind = "read_error",
                                         .message = "2 entries could not be read",
                                         .status = "open",
                                         .attempts = 2,
                                         .updatedAt = "2024-05-01 00:00:00"}));
  EXPECT_EQ(items[1], (models::ErrorItem{.id = "job:" + job_id("failed"),
                                         .libraryId = "lib",
                                         .assetId = "failed",
                                         .path = "/lib/failed.jpg",
                                         .stage = "embedding_image",
                                         .errorKind = "embedding_error",
                                         .message = "Embedding job failed",
                                         .status = "error",
                                         .attempts = 3,
                                         .updatedAt = "2024-04-01 00:00:00"}));
  EXPECT_EQ(items[2].message, "cannot decode");
  EXPECT_EQ(items[2].attempts, 4U);
  EXPECT_EQ(items[3], (models::ErrorItem{.id = "job:" + job_id("stuck"),
                                         .libraryId = "lib",
                                         .assetId = "stuck",
                                         .path = "/lib/stuck.jpg",
                                         .stage = "embedding_image",
                                         .errorKind = "retry_exhausted",
                                         .message = "Retry limit reached",
                                         .status = "error",
                                         .attempts = 3,
                                         .updatedAt = "2024-02-01 00:00:00"}));
  EXPECT_EQ(items[4].message, "timed out");
  EXPECT_EQ(items[4].errorKind, "retry_exhausted");
  // The thumbnail insert stores no attempt count, so the entry reports a fixed 1.
  EXPECT_EQ(items[5], (models::ErrorItem{.id = "thumbnail:preview",
                                         .libraryId = "lib",
                                         .assetId = "preview",
                                         .path = "/lib/preview.jpg",
                                         .stage = "thumbnail",
                                         .errorKind = "thumbnail_error",
                                         .message = "Thumbnail generation failed",
                                         .status = "error",
                                         .attempts = 1,
                                         .updatedAt = "2024-01-01 00:00:00"}));
  EXPECT_EQ(items[6].id, "thumbnail:preview_with_text");
  EXPECT_EQ(items[6].message, "not an image");
}

// Every row here except the last has a reason to stay out, such as its status, too few attempts, a
// missing asset or a paused library. The final check names the ids, so a row that slips through
// shows up by name.
TEST_F(ErrorListTest, LeavesOutWhatIsNotAnOpenProblemOfALiveImage) {
  error_item("resolved", "lib", "resolved", 1, "2024-01-01 00:00:00");
  image("retrying");
  // Two attempts are one short of the three that put the job "failed" on the list in the test
  // above, so this job still counts as retrying.
  job("retrying", "error", 2, "e", "2024-01-01 00:00:00");
  image("ignored");
  job("ignored", "ignored", 5, "e", "2024-01-01 00:00:00");
  image("ignored_preview");
  exec("INSERT INTO thumbnails (asset_id, thumb_path, status, error) "
       "VALUES ('ignored_preview', '', 'ignored', 'e')");
  // Used its attempts without failing, but searchable through another profile.
  image("searchable");
  job("searchable", "completed", 3, std::nullopt, "2024-01-01 00:00:00");
  add_embedding("searchable", "nomic_v15");
  image("gone");
  // The location stays in place, so only the asset's status can keep its job and thumbnail
  // failures out.
  exec("UPDATE assets SET status = 'missing' WHERE id = 'gone'");
  job("gone", "error", 3, "e", "2024-01-01 00:00:00");
  failed_thumbnail("gone", "e", "2024-01-01 00:00:00");
  add_library("paused", "paused", "/paused", "paused");
  image("in_paused", "paused");
  job("in_paused", "error", 3, "e", "2024-01-01 00:00:00");
  failed_thumbnail("in_paused", "e", "2024-01-01 00:00:00");
  // A failed scan job is counted by the summary but is not an entry; the paused library's open
  // items are.
  exec("INSERT INTO index_jobs (id, job_type, status, attempts, created_at, updated_at) "
       "VALUES ('scan-paused', 'scan_library', 'error', 3, 'c', '2024-01-01 00:00:00')");
  error_item("paused-item", "paused", "open", 1, "2024-01-01 00:00:00");

  EXPECT_THAT(ids(list()), ElementsAre("paused-item"));
}

// Entries are built per location, so the id alone does not identify one. Both share a timestamp,
// which leaves their order open; the test therefore only requires the two paths to differ.
TEST_F(ErrorListTest, AnImageAtTwoLocationsGivesAnEntryPerLocationUnderOneId) {
  image("img");
  add_location("img", "lib", "/lib/copy/img.jpg");
  failed_thumbnail("img", "e", "2024-01-01 00:00:00");
  auto items = list();
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].id, "thumbnail:img");
  EXPECT_EQ(items[1].id, "thumbnail:img");
  EXPECT_NE(items[0].path, items[1].path);
}

TEST_F(ErrorListTest, AFailedThumbnailWithoutATimeIsStampedNow) {
  error_item("later", "lib", "open", 1, "2024-06-01 00:00:00");
  image("img");
  failed_thumbnail("img", "e", std::nullopt);
  // Taken before the list is loaded, so the stamp cannot be earlier. Both are "YYYY-MM-DD
  // HH:MM:SS" texts of 19 characters, which compare correctly as strings. The check allows
  // equality because both may fall in the same second.
  const std::string before = text_of("SELECT datetime('now')").value();

  const auto items = list();
  ASSERT_EQ(items.size(), 2U);
  EXPECT_EQ(items[0].id, "thumbnail:img");
  EXPECT_GE(items[0].updatedAt, before);
  EXPECT_EQ(items[0].updatedAt.size(), 19U);
}

// The entry's count is unsigned, so a plain conversion of -3 would give a huge number. The item
// also has no library and must be listed all the same.
TEST_F(ErrorListTest, NegativeStoredAttemptsReadAsZero) {
  error_item("odd", std::nullopt, "open", -3, "2024-01-01 00:00:00");
  const auto items = list();
  ASSERT_EQ(items.size(), 1U);
  EXPECT_EQ(items[0].attempts, 0U);
  EXPECT_EQ(items[0].libraryId, std::nullopt);
}

TEST_F(ErrorListTest, LimitsDefaultToOneHundredAndAreHeldToOneThroughFiveHundred) {
  // Makes 501 rows, one more than the upper limit, so that a result of 500 proves the cap. Row i
  // is stamped i minutes after midnight, which puts item-501 at 08:21:00 as the newest.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 501) "
       "INSERT INTO error_items (id, stage, error_kind, message, status, attempts, created_at, "
       "updated_at) SELECT 'item-' || i, 'scan', 'read_error', 'm', 'open', 1, 'c', "
       "datetime('2024-01-01', '+' || i || ' minutes') FROM n");
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t expected;
  };
  // Zero is raised to 1 and 1000 is cut to 500, but the largest 64-bit value falls back to the
  // default of 100 instead of the cap.
  for (const Case& c : {Case{std::nullopt, 100}, Case{0, 1}, Case{42, 42}, Case{1000, 500},
                        Case{std::numeric_limits<std::uint64_t>::max(), 100}}) {
    EXPECT_EQ(list(c.limit).size(), c.expected) << "limit " << c.limit.value_or(0);
  }
  // With room for one entry the newest must win, so the limit applies after sorting.
  EXPECT_EQ(list(0)[0].id, "item-501");
}

}  // namespace
}  // namespace quistal::db
