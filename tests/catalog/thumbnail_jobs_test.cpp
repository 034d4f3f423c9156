// The thumbnail work list and the batch writer of thumbnail results on a real catalogue.
#include "catalog/thumbnail_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "catalog/work_lists.h"
#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using ::testing::ElementsAre;
using testing::expect_ok;

// Each test starts with an active library "lib" and adds images to it. The tests call the list
// loader and the batch writer on the catalogue file, then compare either the returned candidates
// or one thumbnail row flattened to text.
class ThumbnailJobsTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    add_library("lib", "lib", "/lib");
  }

  // The location path is built from both ids, so image("new", ...) is expected back as
  // /lib/new.jpg. last_seen_at is what the work list sorts on.
  void image(const std::string& id, const std::string& last_seen_at,
             const std::string& library = "lib") {
    add_asset(id, id + ".jpg", "jpg", last_seen_at);
    add_location(id, library, "/" + library + "/" + id + ".jpg");
  }

  // In SQLite, joining NULL with || makes the whole text NULL, so the columns that may be empty
  // are spelled out as 'null'. An empty thumb_path stays an empty field between two bars.
  std::string row(const std::string& asset_id) {
    return text_of("SELECT status || '|' || thumb_path || '|' || COALESCE(width, 'null') || 'x' "
                   "|| COALESCE(height, 'null') || '|' || COALESCE(generated_at, 'null') || '|' "
                   "|| COALESCE(error, 'null') FROM thumbnails WHERE asset_id = ?1",
                   {asset_id})
        .value_or("<no row>");
  }
};

TEST(WorkListLimitTest, HoldsTheWantedNumberToOneThroughFiveThousand) {
  EXPECT_EQ(work_list_limit(std::nullopt), 5000U);
  // Zero is raised to 1, while no wish at all gives the upper bound.
  EXPECT_EQ(work_list_limit(0), 1U);
  EXPECT_EQ(work_list_limit(50), 50U);
  EXPECT_EQ(work_list_limit(1'000'000), 5000U);
  // The largest 64-bit value must be capped too, not wrap to a negative or small number on the
  // way.
  EXPECT_EQ(work_list_limit(std::numeric_limits<std::uint64_t>::max()), 5000U);
}

TEST_F(ThumbnailJobsTest, CandidatesAreListedImagesWithoutAnyThumbnailRowNewestFirst) {
  image("old", "2024-01-01 00:00:00");
  image("new", "2024-01-03 00:00:00");
  image("middle", "2024-01-02 00:00:00");
  add_location("middle", "lib", "/lib/copy/middle.jpg");  // a second current location
  // A row of any of these statuses keeps its image off the list, a failed one included. These
  // images are newer than "new", so one let through by mistake would also take the first place.
  for (const char* status : {"ready", "error", "ignored"}) {
    image(std::string("has_") + status, "2024-01-04 00:00:00");
    add_thumbnail(std::string("has_") + status, "/t.jpg", status);
  }
  // From here each image breaks one condition: the asset's status, the library's status, then the
  // location's current flag.
  image("missing", "2024-01-04 00:00:00");
  exec("UPDATE assets SET status = 'missing' WHERE id = 'missing'");
  add_library("paused", "paused", "/paused", "paused");
  image("in_paused", "2024-01-04 00:00:00", "paused");
  add_asset("not_current", "not_current.jpg", "jpg", "2024-01-04 00:00:00");
  add_location("not_current", "lib", "/lib/not_current.jpg", /*current=*/false);

  auto candidates = expect_ok(load_thumbnail_candidates(sqlite_path(), std::nullopt));
  // The engine may give the two locations of one asset in either order.
  ASSERT_EQ(candidates.size(), 4U);
  EXPECT_EQ(candidates[0], (ThumbnailCandidate{"new", "/lib/new.jpg"}));
  // Only positions 1 and 2 are sorted, so the places of "new" and "old" are still those the query
  // gave.
  std::sort(candidates.begin() + 1, candidates.begin() + 3,
            [](const auto& a, const auto& b) { return a.path < b.path; });
  EXPECT_THAT(candidates, ElementsAre(ThumbnailCandidate{"new", "/lib/new.jpg"},
                                      ThumbnailCandidate{"middle", "/lib/copy/middle.jpg"},
                                      ThumbnailCandidate{"middle", "/lib/middle.jpg"},
                                      ThumbnailCandidate{"old", "/lib/old.jpg"}));

  // A limit of 0 acts as 1, which leaves just the newest image.
  EXPECT_THAT(expect_ok(load_thumbnail_candidates(sqlite_path(), 0)),
              ElementsAre(ThumbnailCandidate{"new", "/lib/new.jpg"}));
}

TEST_F(ThumbnailJobsTest, ResultsOfABatchBecomeReadyAndErrorRows) {
  image("fine", "2024-01-01 00:00:00");
  image("broken", "2024-01-01 00:00:00");
  image("retried", "2024-01-01 00:00:00");
  // Leaves an error row behind, so the next batch has to overwrite it and clear its message.
  expect_ok(mark_thumbnail_results(sqlite_path(), {}, {{"retried", "was broken"}}));

  expect_ok(mark_thumbnail_results(
      sqlite_path(),
      {{"fine", "/thumbs/fine.jpg", 320, 240},
       {"retried", "/thumbs/retried.jpg", std::numeric_limits<std::uint32_t>::max(), 1}},
      {{"broken", "cannot decode"}}));

  // The 19 characters are a time such as 2024-01-01 00:00:00.
  EXPECT_THAT(row("fine"), ::testing::MatchesRegex(
                               "ready\\|/thumbs/fine.jpg\\|320x240\\|[0-9: -]{19}\\|null"));
  // The full unsigned 32-bit width must come back as 4294967295, not as -1.
  EXPECT_THAT(row("retried"),
              ::testing::MatchesRegex(
                  "ready\\|/thumbs/retried.jpg\\|4294967295x1\\|[0-9: -]{19}\\|null"));
  EXPECT_EQ(row("broken"), "error||nullxnull|null|cannot decode");
  EXPECT_THAT(expect_ok(load_thumbnail_candidates(sqlite_path(), std::nullopt)),
              ::testing::IsEmpty());
}

TEST_F(ThumbnailJobsTest, AnErrorOverAReadyThumbnailKeepsItsPathSizeAndTime) {
  image("img", "2024-01-01 00:00:00");
  expect_ok(mark_thumbnail_results(sqlite_path(), {{"img", "/thumbs/img.jpg", 320, 200}}, {}));
  // A marker no clock produces shows a rewritten time even within the same second.
  exec("UPDATE thumbnails SET generated_at = 'then'");
  expect_ok(mark_thumbnail_results(sqlite_path(), {}, {{"img", "file vanished"}}));
  EXPECT_EQ(row("img"), "error|/thumbs/img.jpg|320x200|then|file vanished");
}

TEST_F(ThumbnailJobsTest, AFailingBatchWritesNothing) {
  image("img", "2024-01-01 00:00:00");
  // The first result is valid by itself; the unknown asset in the error list breaks the foreign
  // key, and the whole batch is rolled back with it.
  auto written = mark_thumbnail_results(sqlite_path(), {{"img", "/thumbs/img.jpg", 1, 1}},
                                        {{"no_such_asset", "e"}});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(row("img"), "<no row>");
}

}  // namespace
}  // namespace quistal::db
