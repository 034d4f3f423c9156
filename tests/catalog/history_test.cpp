// The search and view history on a real catalogue: recording, limits and the 50-row retention.
#include "catalog/history.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using testing::expect_ok;

// Records searches and views through an open connection, then checks both the returned value and
// the stored rows. Recording derives or looks up a key, refreshes the row that has it or adds one,
// and trims the table to 50 rows. The listing calls take a limit that the two limit functions have
// already brought into range. Since stamps have one-second resolution, tests push stored times
// into the past or future with SQL before comparing them.
TEST(HistoryLimitTest, DefaultsAndClampsOfBothListings) {
  EXPECT_EQ(recent_searches_limit(std::nullopt), 20U);
  EXPECT_EQ(recent_searches_limit(0), 1U);
  EXPECT_EQ(recent_searches_limit(7), 7U);
  EXPECT_EQ(recent_searches_limit(500), 100U);
  // 2^63 does not fit a signed 64-bit integer and gives the default of 20, whereas 500 fits and is
  // cut to the maximum of 100.
  EXPECT_EQ(recent_searches_limit(std::uint64_t{1} << 63), 20U);
  EXPECT_EQ(recent_asset_views_limit(std::nullopt), 12U);
  EXPECT_EQ(recent_asset_views_limit(0), 1U);
  EXPECT_EQ(recent_asset_views_limit(51), 50U);
  EXPECT_EQ(recent_asset_views_limit(UINT64_MAX), 12U);
}

class RecentSearchTest : public testing::CatalogTest {};

// The id is made from trimmed text, and a blank reference counts as none. So "  oak " with "  "
// finds the row of "oak" and updates its count from 3 to 9 instead of adding a second one.
TEST_F(RecentSearchTest, RepeatingASearchWithBlanksRefreshesOneRow) {
  const auto first = expect_ok(record_recent_search(db(), "oak", "text", std::nullopt, 3));
  EXPECT_EQ(first.id, recent_search_id("text", "oak", std::nullopt));
  // Both calls could fall within one second, so the row is dated back to make the refresh visible.
  // created_at is moved too, to show that recording again leaves it alone.
  exec("UPDATE recent_searches SET last_used_at = '2000-01-01 00:00:00', "
       "created_at = '2000-01-01 00:00:00'");

  const auto again = expect_ok(record_recent_search(db(), "  oak ", "text", "  ", 9));
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.queryText, "oak");
  EXPECT_EQ(again.referenceImagePath, std::nullopt);
  EXPECT_EQ(again.resultCount, 9U);
  EXPECT_GT(again.lastUsedAt, "2000-01-01 00:00:00");
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_searches"), 1);
  EXPECT_EQ(*text_of("SELECT created_at FROM recent_searches"), "2000-01-01 00:00:00");
}

// Four calls must give four rows: "Oak" and "oak" as text, "oak" as image, and a blank text search
// whose query is stored as NULL.
TEST_F(RecentSearchTest, TypesAndLetterCaseMakeDistinctRowsAndBlankSearchesAreStored) {
  expect_ok(record_recent_search(db(), "Oak", "text", std::nullopt, 1));
  expect_ok(record_recent_search(db(), "oak", "text", std::nullopt, 1));
  expect_ok(record_recent_search(db(), "oak", "image", std::nullopt, 1));
  const auto blank = expect_ok(record_recent_search(db(), " ", "text", std::nullopt, 0));
  EXPECT_EQ(blank.queryText, std::nullopt);
  EXPECT_EQ(blank.searchType, "text");
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_searches"), 4);
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_searches WHERE query_text IS NULL"), 1);
}

// SQLite integers are signed 64-bit, so UINT64_MAX is stored as INT64_MAX rather than wrapping to
// -1.
TEST_F(RecentSearchTest, CountsBeyondTheSignedRangeAreStoredSaturated) {
  const auto search = expect_ok(record_recent_search(db(), "x", "text", std::nullopt, UINT64_MAX));
  EXPECT_EQ(search.resultCount, static_cast<std::uint64_t>(INT64_MAX));
}

TEST_F(RecentSearchTest, KeepsTheNewestFiftyAndNeverDropsTheOneJustRecorded) {
  // Fifty stored rows that all look newer than the time written now: the worst case of the
  // one-second resolution, where ordering by time alone would prune the new row itself.
  for (int i = 0; i < 50; ++i) {
    // Seconds are padded to two digits because the times sort as text: "00:00:09" must come before
    // "00:00:10". That makes old-0 the oldest and old-49 the newest.
    exec("INSERT INTO recent_searches (id, query_text, search_type, result_count, created_at, "
         "last_used_at) VALUES (?1, ?1, 'text', 0, 'c', ?2)",
         {"old-" + std::to_string(i), "9999-01-01 00:00:" + std::string(i < 10 ? "0" : "") +
                                          std::to_string(i)});
  }
  const auto recorded = expect_ok(record_recent_search(db(), "new", "text", std::nullopt, 1));
  EXPECT_EQ(recorded.queryText, "new");
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_searches"), 50);
  // The new row is the 51st, so exactly one must go. It has the earliest time of all, yet old-0 is
  // the one removed.
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_searches WHERE id = 'old-0'"), 0);
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_searches WHERE id = 'old-1'"), 1);

  const auto listed = expect_ok(load_recent_searches(db(), recent_searches_limit(500)));
  EXPECT_EQ(listed.size(), 50U);
  EXPECT_EQ(listed.front().id, "old-49");
  // Only pruning favours the new row. The listing goes by time alone, so a row stamped now comes
  // after those dated 9999.
  EXPECT_EQ(listed.back().id, recorded.id);
  EXPECT_EQ(expect_ok(load_recent_searches(db(), recent_searches_limit(0))).size(), 1U);
}

TEST_F(RecentSearchTest, RowsMapWithNullsAndNegativeCounts) {
  // No column list is given, so the seven values depend on the table's column order: 'c' lands in
  // created_at and 'u' in last_used_at.
  exec("INSERT INTO recent_searches VALUES ('r', NULL, 'image', '/ref.jpg', -5, 'c', 'u')");
  auto statement = expect_ok(db().prepare(
      "SELECT id, query_text, search_type, reference_image_path, result_count, last_used_at "
      "FROM recent_searches"));
  // The mapper reads the statement's current row, so a step must have produced one first.
  ASSERT_TRUE(expect_ok(statement.step()));
  EXPECT_EQ(expect_ok(recent_search_from_row(statement)),
            (models::RecentSearch{"r", std::nullopt, "image", "/ref.jpg", 0, "u"}));

  // Columns are read by position. A row with two of the six must give an error, not a partly
  // filled search.
  auto short_row = expect_ok(db().prepare("SELECT id, query_text FROM recent_searches"));
  ASSERT_TRUE(expect_ok(short_row.step()));
  EXPECT_FALSE(recent_search_from_row(short_row).has_value());
  // Has the right number of columns, but integers where texts belong, which must be refused and
  // not converted.
  auto wrong_type = expect_ok(db().prepare("SELECT 1, 2, 3, 4, 5, 6"));
  ASSERT_TRUE(expect_ok(wrong_type.step()));
  EXPECT_FALSE(recent_search_from_row(wrong_type).has_value());
}

// "chair" is live, with an active library and a thumbnail. "hidden" differs in what matters here:
// its only location is in a paused library.
class RecentAssetViewTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    add_library("lib", "L", "/lib");
    add_library("paused", "P", "/paused", "paused");
    add_asset("chair", "chair.jpg");
    add_location("chair", "lib", "/lib/chair.jpg");
    add_thumbnail("chair", "/thumbs/chair.jpg");
    add_asset("hidden", "hidden.jpg");
    add_location("hidden", "paused", "/paused/hidden.jpg");
  }
};

// The asset is the key of a view, so the second call replaces source "grid" with "search" in the
// same row. The viewing time is dated back in between to make the refresh measurable.
TEST_F(RecentAssetViewTest, ViewingTwiceKeepsOneRowWithTheLatestSource) {
  const auto first = expect_ok(record_recent_asset_view(db(), "chair", "grid"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->asset.id, "chair");
  EXPECT_EQ(first->asset.kind, "chair");
  EXPECT_EQ(first->asset.thumbnailPath, "/thumbs/chair.jpg");
  EXPECT_EQ(first->asset.modelProfileId, "siglip2_base");
  EXPECT_EQ(first->source, "grid");
  exec("UPDATE recent_asset_views SET viewed_at = '2000-01-01 00:00:00'");

  const auto second = expect_ok(record_recent_asset_view(db(), "chair", "search"));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->source, "search");
  EXPECT_GT(second->viewedAt, "2000-01-01 00:00:00");
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_asset_views"), 1);
}

// Viewing an asset that is not live counts as a success without a value, not as an error:
// expect_ok passes and the optional inside is empty.
TEST_F(RecentAssetViewTest, AnAssetThatIsNotLiveIsNeitherRecordedNorShown) {
  EXPECT_EQ(expect_ok(record_recent_asset_view(db(), "hidden", "grid")), std::nullopt);
  EXPECT_EQ(expect_ok(record_recent_asset_view(db(), "unknown", "grid")), std::nullopt);
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_asset_views"), 0);

  // A view recorded while live disappears from the list when its library is paused.
  ASSERT_TRUE(expect_ok(record_recent_asset_view(db(), "chair", "grid")).has_value());
  exec("UPDATE libraries SET status = 'paused' WHERE id = 'lib'");
  EXPECT_TRUE(expect_ok(load_recent_asset_views_from_connection(db(), std::nullopt, 50)).empty());
  EXPECT_EQ(expect_ok(record_recent_asset_view(db(), "chair", "grid")), std::nullopt);
}

TEST_F(RecentAssetViewTest, KeepsTheNewestFiftyViewsLatestFirst) {
  for (int i = 0; i < 55; ++i) {
    const std::string id = "v" + std::to_string(i);
    add_asset(id, id + ".jpg");
    add_location(id, "lib", "/lib/" + id + ".jpg");
    // Inserted directly, so nothing is pruned yet and the table holds 55 rows until the recording
    // call below.
    exec("INSERT INTO recent_asset_views (asset_id, source, viewed_at) VALUES (?1, 'grid', ?2)",
         {id, "2024-01-01 00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i)});
  }
  ASSERT_TRUE(expect_ok(record_recent_asset_view(db(), "chair", "drawer")).has_value());
  // With "chair" there are 56 views, so six must go: v0 to v5, the oldest.
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_asset_views"), 50);
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_asset_views WHERE asset_id IN "
                       "('v0', 'v1', 'v2', 'v3', 'v4', 'v5')"),
            0);

  const auto views = expect_ok(
      load_recent_asset_views_from_connection(db(), std::nullopt, recent_asset_views_limit(3)));
  ASSERT_EQ(views.size(), 3U);
  EXPECT_EQ(views[0].asset.id, "chair");
  EXPECT_EQ(views[1].asset.id, "v54");
  EXPECT_EQ(views[2].asset.id, "v53");
  // Giving an asset id narrows the list to that asset, even though v20 is far from the latest
  // twelve.
  const auto one =
      expect_ok(load_recent_asset_views_from_connection(db(), std::string("v20"), 12));
  ASSERT_EQ(one.size(), 1U);
  EXPECT_EQ(one[0].viewedAt, "2024-01-01 00:00:20");
}

// One recorded view is listed once per current location, so a caller cannot take the asset id as
// unique in the list. Recording still returns a single view.
TEST_F(RecentAssetViewTest, AnAssetAtTwoCurrentLocationsGivesTwoEntries) {
  add_location("chair", "lib", "/lib/copy/chair.jpg");
  ASSERT_TRUE(expect_ok(record_recent_asset_view(db(), "chair", "grid")).has_value());
  EXPECT_EQ(expect_ok(load_recent_asset_views_from_connection(db(), std::nullopt, 12)).size(), 2U);
}

}  // namespace
}  // namespace quistal::db
