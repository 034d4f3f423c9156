// Asset listings on a real catalogue: which assets are listed, in what order, with which limits,
// patterns, kinds, tags and thumbnails.
#include "catalog/listings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include "catalog/listing_pages.h"
#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::expect_ok;

struct KindCase {
  const char* file_name;
  const char* kind;
};

class KindTest : public ::testing::TestWithParam<KindCase> {};

TEST_P(KindTest, TheFirstRuleWhoseWordOccursDecides) {
  EXPECT_EQ(kind_from_file_name(GetParam().file_name), GetParam().kind);
}

INSTANTIATE_TEST_SUITE_P(
    Names, KindTest,
    ::testing::Values(KindCase{"Oak_Lamp.JPG", "lamp"}, KindCase{"armchair.png", "chair"},
                      KindCase{"SOFA.jpg", "chair"}, KindCase{"skylight.jpg", "lamp"},
                      KindCase{"cloaked.jpg", "wood"}, KindCase{"Stone-wall.tif", "marble"},
                      KindCase{"drugstore.jpg", "rug"}, KindCase{"carpet.webp", "rug"},
                      KindCase{"living.jpg", "room"}, KindCase{"", "room"},
                      // Unicode lower-casing: the Kelvin sign lower-cases to "k".
                      KindCase{"OA\xE2\x84\xAA.jpg", "wood"},
                      KindCase{"\xE6\xA4\x85\xE5\xAD\x90.jpg", "room"}));

TEST(AssetTagsTest, StartWithDiscoveredAndAddTheLowerCasedExtension) {
  EXPECT_EQ(asset_tags("JPG"), (std::vector<std::string>{"discovered", "jpg"}));
  EXPECT_EQ(asset_tags(""), std::vector<std::string>{"discovered"});
  EXPECT_EQ(asset_tags(std::nullopt), std::vector<std::string>{"discovered"});
}

TEST(LiteralPatternTest, EscapesTheLikeWildcardsAndTheEscapeCharacter) {
  EXPECT_EQ(literal_substring_pattern("oak"), "%oak%");
  EXPECT_EQ(literal_substring_pattern("50%_a\\b"), "%50\\%\\_a\\\\b%");
  EXPECT_EQ(literal_substring_pattern(""), "%%");
}

class ListingsTest : public testing::CatalogTest {
 protected:
  // Assets a0..a(n-1) in library "lib", a(n-1) catalogued last.
  void add_assets(int count, const std::string& library_id = "lib") {
    for (int i = 0; i < count; ++i) {
      const std::string id = library_id + "-a" + std::to_string(i);
      char seen[32];
      std::snprintf(seen, sizeof seen, "2024-01-01 %02d:%02d:%02d", i / 3600, (i / 60) % 60,
                    i % 60);
      add_asset(id, id + ".jpg", "jpg", seen);
      add_location(id, library_id, "/" + library_id + "/" + id + ".jpg");
    }
  }
  std::vector<std::string> ids(const std::vector<models::Asset>& assets) {
    std::vector<std::string> out;
    for (const auto& asset : assets) out.push_back(asset.id);
    return out;
  }
  std::vector<std::string> matching(const std::string& pattern) {
    auto assets = expect_ok(load_assets_from_connection(db(), 500, 0, pattern));
    auto names = ids(assets);
    std::ranges::sort(names);
    return names;
  }
};

TEST_F(ListingsTest, LimitsDefaultClampAndTreatOutOfRangeValuesAsAbsent) {
  add_library("lib", "L", "/lib");
  add_assets(520);
  EXPECT_EQ(expect_ok(load_assets(sqlite_path(), std::nullopt, std::nullopt)).size(), 60U);
  EXPECT_EQ(expect_ok(load_assets(sqlite_path(), 0, std::nullopt)).size(), 1U);
  EXPECT_EQ(expect_ok(load_assets(sqlite_path(), 10000, std::nullopt)).size(), 500U);
  EXPECT_EQ(expect_ok(load_assets(sqlite_path(), std::uint64_t{1} << 63, std::nullopt)).size(),
            60U);

  const auto newest = expect_ok(load_assets(sqlite_path(), 2, std::nullopt));
  EXPECT_EQ(ids(newest), (std::vector<std::string>{"lib-a519", "lib-a518"}));
  EXPECT_EQ(ids(expect_ok(load_assets(sqlite_path(), 2, 3))),
            (std::vector<std::string>{"lib-a516", "lib-a515"}));
  EXPECT_EQ(ids(expect_ok(load_assets(sqlite_path(), 2, UINT64_MAX))),
            (std::vector<std::string>{"lib-a519", "lib-a518"}));
  EXPECT_TRUE(expect_ok(load_assets(sqlite_path(), 2, 600)).empty());
}

TEST_F(ListingsTest, ListsTheMostRecentlyCataloguedFirstInATotalOrderThatRescansLeaveAlone) {
  // Stored oldest first, so storage order is the wrong one; the newest were also seen earlier.
  add_library("lib", "L", "/lib");
  for (const char* id : {"old-b", "old-a", "old-c"}) {
    add_asset(id, std::string(id) + ".jpg", "jpg", "2024-01-01 00:00:00");
    add_location(id, "lib", "/lib/" + std::string(id) + ".jpg");
  }
  add_location("old-a", "lib", "/lib/copy/old-a.jpg");
  for (const char* id : {"new-b", "new-a"}) {
    add_asset(id, std::string(id) + ".jpg", "jpg", "2024-01-02 00:00:00");
    add_location(id, "lib", "/lib/" + std::string(id) + ".jpg");
  }
  const std::vector<std::string> expected = {"new-a", "new-b", "old-a", "old-a", "old-b", "old-c"};
  EXPECT_EQ(ids(expect_ok(load_assets(sqlite_path(), std::nullopt, std::nullopt))), expected);

  // A rescan that changed nothing stamps every file with the second it saw it, over several
  // seconds in a large library: the order stays.
  exec("UPDATE assets SET last_seen_at = '2024-01-03 00:00:00' WHERE id IN ('old-c', 'new-b')");
  exec("UPDATE assets SET last_seen_at = '2024-01-03 00:00:01' WHERE id IN ('old-a', 'old-b', 'new-a')");
  EXPECT_EQ(ids(expect_ok(load_assets(sqlite_path(), std::nullopt, std::nullopt))), expected);
  // The name match of a text search lists in the same order.
  EXPECT_EQ(ids(expect_ok(load_assets_from_connection(db(), 500, 0, std::string("%.jpg%")))),
            expected);

  // Pages of any size join up to the whole listing, each row once.
  for (std::uint64_t page : {1U, 2U, 4U}) {
    std::vector<models::Asset> joined;
    for (std::uint64_t offset = 0; offset < expected.size(); offset += page) {
      auto rows = expect_ok(load_assets(sqlite_path(), page, offset));
      joined.insert(joined.end(), rows.begin(), rows.end());
    }
    EXPECT_EQ(ids(joined), expected) << "page size " << page;
    std::vector<std::string> paths;
    for (const auto& asset : joined) paths.push_back(asset.path);
    std::ranges::sort(paths);
    EXPECT_EQ(std::ranges::adjacent_find(paths), paths.end()) << "page size " << page;
  }
}

// A catalogue shaped like a designer's: libraries of which one is paused, assets catalogued in
// bursts that share their second, copies of an image in two folders and in another library,
// locations moved away from, missing images, thumbnails of every state.
class ListingOrderTest : public ListingsTest {
 protected:
  struct Row {
    std::string first_seen_at;
    std::string asset_id;
    std::string location_id;
    std::string path;
  };

  // Answers the listed rows in the listing's order, worked out here rather than by a query.
  std::vector<Row> add_catalogue(int images) {
    add_library("photos", "Photos", "/photos");
    add_library("projects", "Projects", "/projects");
    add_library("drive", "Drive", "/drive", "paused");
    const std::vector<std::string> libraries = {"photos", "projects", "drive"};
    std::vector<Row> listed;
    exec("BEGIN");
    for (int i = 0; i < images; ++i) {
      const std::string& library = libraries[i % 3];
      const std::string id = "asset-" + std::to_string((i * 37) % images);
      char first_seen[32];
      std::snprintf(first_seen, sizeof first_seen, "2024-01-01 00:00:%02d", i / 5);
      const bool missing = i % 11 == 0;
      add_asset(id, "IMG_" + std::to_string(i) + ".jpg", "jpg", first_seen,
                missing ? "missing" : "discovered");
      if (i % 4 != 0) add_thumbnail(id, "/thumbs/" + id + ".jpg", i % 8 == 1 ? "error" : "ready");

      struct Location {
        std::string library;
        std::string path;
        bool current;
      };
      const std::string file = std::to_string(i) + ".jpg";
      std::vector<Location> locations = {{library, "/" + library + "/IMG_" + file, true}};
      if (i % 3 == 0) locations.push_back({library, "/" + library + "/selects/" + file, true});
      if (i % 4 == 0) locations.push_back({"photos", "/photos/from-" + library + "/" + file, true});
      if (i % 5 == 0) locations.push_back({library, "/" + library + "/old/" + file, false});
      // Stored in descending id order, so that storage order is the wrong one for the locations.
      std::ranges::sort(locations, std::ranges::greater{},
                        [](const Location& at) { return location_id(at.library, at.path); });
      for (const Location& at : locations) {
        const std::string location = add_location(id, at.library, at.path, at.current);
        if (at.current && at.library != "drive" && !missing) {
          listed.push_back({first_seen, id, location, at.path});
        }
      }
    }
    exec("COMMIT");
    std::ranges::sort(listed, [](const Row& a, const Row& b) {
      if (a.first_seen_at != b.first_seen_at) return a.first_seen_at > b.first_seen_at;
      return std::tie(a.asset_id, a.location_id) < std::tie(b.asset_id, b.location_id);
    });
    return listed;
  }

  static std::vector<std::string> keys(const std::vector<Row>& rows) {
    std::vector<std::string> out;
    for (const Row& row : rows) out.push_back(row.asset_id + " " + row.path);
    return out;
  }
  static std::vector<std::string> keys(const std::vector<models::Asset>& assets) {
    std::vector<std::string> out;
    for (const auto& asset : assets) out.push_back(asset.id + " " + asset.path);
    return out;
  }

  // A second catalogue in `folder` with `count` images of one active library, all catalogued at
  // `seen_at`; answers its path.
  static std::string add_other_catalogue(const testing::TempFolder& folder, int count, const std::string& seen_at) {
    const std::string path = expect_ok(initialize(folder.path() / "data")).sqlite_path;
    auto connection = expect_ok(Connection::open(path));
    expect_ok(connection.execute("INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
                                 "VALUES ('lib', 'Lib', '/lib', 'active', '2024', '2024')"));
    for (int i = 0; i < count; ++i) {
      const std::string id = "other-" + std::to_string(i);
      expect_ok(connection.execute("INSERT INTO assets (id, file_name, first_seen_at, last_seen_at, status) "
                                   "VALUES (?1, ?1, ?2, ?2, 'discovered')", {id, seen_at}));
      expect_ok(connection.execute("INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, "
                                   "first_seen_at, last_seen_at) VALUES (?1, ?1, 'lib', '/lib/' || ?1, 1, ?2, ?2)",
                                   {id, seen_at}));
    }
    return path;
  }

  // The rows [offset, offset + limit) of the catalogue at `path`, read with LIMIT and OFFSET on a
  // connection of their own.
  static std::vector<models::Asset> fresh_page(const std::string& path, std::uint64_t limit, std::uint64_t offset) {
    auto connection = expect_ok(Connection::open(path));
    return expect_ok(load_assets_from_connection(connection, limit, offset, std::nullopt));
  }

  // The plan SQLite makes for the listing's statement, one detail line per step.
  std::vector<std::string> listing_plan() {
    auto plan = expect_ok(db().prepare("EXPLAIN QUERY PLAN " + asset_listing_sql()));
    return expect_ok(read_rows(plan, [](Statement& row) { return row.text(3); }));
  }
};

TEST_F(ListingOrderTest, PagesAtEveryOffsetJoinUpToTheListingOrder) {
  const auto expected = add_catalogue(120);
  ASSERT_GT(expected.size(), 100U);

  // The page's own pattern (a first page, then longer ones) and a few odd sizes.
  for (const std::uint64_t later : {1U, 7U, 30U}) {
    std::vector<models::Asset> joined;
    for (std::uint64_t limit = 12;; limit = later) {
      const auto page = expect_ok(load_assets(sqlite_path(), limit, joined.size()));
      joined.insert(joined.end(), page.begin(), page.end());
      if (page.size() < limit) break;
    }
    EXPECT_EQ(keys(joined), keys(expected)) << "pages of " << later;
  }
  // A name match lists its rows in the same order.
  const auto matched =
      expect_ok(load_assets_from_connection(db(), 500, 0, std::string("%/selects/%")));
  std::vector<Row> selects;
  std::ranges::copy_if(expected, std::back_inserter(selects), [](const Row& row) {
    return row.path.find("/selects/") != std::string::npos;
  });
  ASSERT_FALSE(selects.empty());
  EXPECT_EQ(keys(matched), keys(selects));
}

TEST_F(ListingOrderTest, WalksTheListingIndexesWithoutSortingWithOrWithoutStatistics) {
  add_catalogue(300);
  // Whatever the planner would estimate: first without statistics (as the application leaves
  // its catalogue), then with those of ANALYZE.
  for (const bool analyzed : {false, true}) {
    if (analyzed) exec("ANALYZE");
    const auto plan = listing_plan();
    std::string text;
    for (const std::string& step : plan) text += step + "\n";
    ASSERT_GE(plan.size(), 2U) << text;
    EXPECT_THAT(plan[0], AllOf(StartsWith("SCAN a "), EndsWith(" idx_assets_listing"))) << text;
    EXPECT_THAT(plan[1],
                AllOf(StartsWith("SEARCH al "), HasSubstr(" idx_asset_locations_listing ")))
        << text;
    EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
  }
}

// A page asked where the last one ended is read on from that row only while nothing has been
// committed meanwhile; otherwise it is what the offset names in the catalogue as it is now.
TEST_F(ListingOrderTest, APageAfterACommitIsWhatItsOffsetNamesNow) {
  add_catalogue(60);
  const auto at_offset = [&](std::uint64_t limit, std::uint64_t offset) {
    auto fresh = expect_ok(Connection::open(sqlite_path()));
    return keys(expect_ok(load_assets_from_connection(fresh, limit, offset, std::nullopt)));
  };
  const struct {
    const char* change;
    std::function<void()> commit;
  } changes[] = {
      {"an image catalogued ahead of the pages read",
       [&] {
         add_asset("newest", "newest.jpg", "jpg", "2024-06-01 00:00:00");
         add_location("newest", "photos", "/photos/newest.jpg");
       }},
      {"an image of the first page gone missing",
       [&] { exec("UPDATE assets SET status = 'missing' WHERE id = (SELECT id FROM assets "
                  "WHERE status = 'discovered' ORDER BY first_seen_at DESC, id LIMIT 1)"); }},
      {"a thumbnail made anew, which moves no row",
       [&] { exec("UPDATE thumbnails SET thumb_path = thumb_path || '.new' WHERE asset_id = "
                  "(SELECT min(asset_id) FROM thumbnails)"); }},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.change);
    const auto first = expect_ok(load_assets(sqlite_path(), 10, 0));
    ASSERT_EQ(keys(first), at_offset(10, 0));
    change.commit();
    EXPECT_EQ(keys(expect_ok(load_assets(sqlite_path(), 10, 10))), at_offset(10, 10));
    // With nothing committed since, the page after is read on from there: the same rows.
    EXPECT_EQ(keys(expect_ok(load_assets(sqlite_path(), 10, 20))), at_offset(10, 20));
  }
}

// Commands and searches may list at once: whoever finds the kept connection in use reads on a
// connection of its own, and every reader pages through the same rows.
TEST_F(ListingOrderTest, ReadersPagingAtOnceEachGetTheListing) {
  const auto expected = keys(add_catalogue(120));
  std::vector<std::vector<std::string>> seen(6);
  {
    std::vector<std::jthread> readers;
    for (std::size_t reader = 0; reader < seen.size(); ++reader) {
      readers.emplace_back([&, reader] {
        for (int round = 0; round < 20; ++round) {
          std::vector<models::Asset> joined;
          for (std::uint64_t limit = 12;; limit = 5 + reader) {
            auto page = load_assets(sqlite_path(), limit, joined.size());
            if (!page) return;
            joined.insert(joined.end(), page->begin(), page->end());
            if (page->size() < limit) break;
          }
          if (round == 0 || keys(joined) != expected) seen[reader] = keys(joined);
        }
      });
    }
  }
  for (const auto& rows : seen) EXPECT_EQ(rows, expected);
}

// The kept connection belongs to one catalogue file: a path that now names another file (the
// data folder restored from a copy, say) is read afresh, and where the last page of the other
// file ended means nothing there.
TEST_F(ListingOrderTest, APathThatNamesAnotherCatalogueIsReadAfresh) {
  add_catalogue(30);
  const testing::TempFolder other_folder;
  const std::string other = add_other_catalogue(other_folder, 20, "2024");
  const auto link = folder_.path() / "catalogue-link";
  std::filesystem::create_symlink(sqlite_path(), link);
  ASSERT_EQ(expect_ok(load_assets(link.string(), 10, 0)), fresh_page(sqlite_path(), 10, 0));
  std::filesystem::remove(link);
  std::filesystem::create_symlink(other, link);
  const auto page = expect_ok(load_assets(link.string(), 10, 10));
  ASSERT_EQ(page.size(), 10U);
  EXPECT_EQ(page, fresh_page(other, 10, 10));
}

// SQLite's default VFS with one addition: a thread can have something done just as it begins a
// chosen read transaction from now on (the n-th), on any connection. SQLite begins one by taking
// a shared lock on a read mark of the log's index, and then checks that the index did not change
// meanwhile: a commit made by another connection while the reader is held there is in the
// reader's snapshot. So a test can place a commit between two statements of a call.
class ReadStartHook {
 public:
  // Makes this VFS the default one for connections opened from now on, for the test's life.
  ReadStartHook() {
    static const bool made = [] {
      real_vfs_ = sqlite3_vfs_find(nullptr);
      vfs_ = *real_vfs_;
      vfs_.zName = "quistal-test-read-start";
      vfs_.pNext = nullptr;
      vfs_.xOpen = &ReadStartHook::open;
      return true;
    }();
    if (!made || sqlite3_vfs_register(&vfs_, 1) != SQLITE_OK) std::abort();
  }
  ~ReadStartHook() {
    // Connections opened meanwhile (the listing's kept one among them) keep using this one.
    disarm();
    sqlite3_vfs_register(real_vfs_, 1);
  }
  ReadStartHook(const ReadStartHook&) = delete;
  ReadStartHook& operator=(const ReadStartHook&) = delete;

  // On this thread, `action` runs as the `nth` read transaction from now begins.
  static void arm(int nth, std::function<void()> action) {
    countdown_ = nth;
    action_ = std::move(action);
  }
  static void disarm() {
    countdown_ = 0;
    action_ = nullptr;
  }

 private:
  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    const int rc = real_vfs_->xOpen(real_vfs_, name, file, flags, out_flags);
    if (rc != SQLITE_OK || file->pMethods == nullptr || file->pMethods->iVersion < 2) return rc;
    const std::lock_guard lock(methods_mutex_);
    if (real_methods_ == nullptr) {
      real_methods_ = file->pMethods;
      methods_ = *real_methods_;
      methods_.xShmLock = &ReadStartHook::shm_lock;
    }
    if (file->pMethods == real_methods_) file->pMethods = &methods_;
    return rc;
  }
  static int shm_lock(sqlite3_file* file, int offset, int count, int flags) {
    // The read marks are the log index's locks from 3 on.
    if (flags == (SQLITE_SHM_LOCK | SQLITE_SHM_SHARED) && offset >= 3 && count == 1 && countdown_ > 0 &&
        --countdown_ == 0) {
      std::exchange(action_, nullptr)();
    }
    return real_methods_->xShmLock(file, offset, count, flags);
  }

  static inline sqlite3_vfs* real_vfs_ = nullptr;
  static inline sqlite3_vfs vfs_{};
  static inline std::mutex methods_mutex_;
  static inline const sqlite3_io_methods* real_methods_ = nullptr;
  static inline sqlite3_io_methods methods_{};
  static inline thread_local int countdown_ = 0;
  static inline thread_local std::function<void()> action_;
};

// Differential: random pages through load_assets against the listing as LIMIT/OFFSET reads give
// it, while another connection commits inserts, deletions and thumbnail changes, between calls
// and during them (placed between two reads of a call, or whenever the writer gets to it), and
// pauses for some calls, in which pages are read on. Each page must be the rows at its offset in
// one state the catalogue was in during the call. Now and then a page of a second catalogue is
// asked, where the place kept in the first means nothing. The seed replays the calls and the
// changes; only the moments of the commits that are not placed vary from run to run.
TEST_F(ListingOrderTest, RandomPagesUnderCommitsAreTheRowsAtTheirOffset) {
  constexpr std::uint64_t kSeed = 20240611;
  constexpr int kCalls = 3000;
  const ReadStartHook hook;
  add_catalogue(80);
  const testing::TempFolder other_folder;
  const std::string other = add_other_catalogue(other_folder, 40, "2025-01-01 00:00:00");
  const std::vector<models::Asset> other_listing = fresh_page(other, 1000, 0);

  // State k is the catalogue after the writer's k-th commit. The writer counts a commit as begun
  // before COMMIT and as committed after it, then publishes the state's whole listing, read
  // afresh with the LIMIT/OFFSET statement on its own connection: a page's rows in that state
  // are the listing's rows at the page's offset.
  struct States {
    std::mutex mutex;
    std::condition_variable published_one;
    std::map<std::int64_t, std::vector<models::Asset>> listings;
    std::int64_t published = 0;
    std::string failure;
  } states;
  states.listings[0] = fresh_page(sqlite_path(), 100'000, 0);
  const std::size_t listed_at_start = states.listings[0].size();
  std::atomic<std::int64_t> begun{0};
  std::atomic<std::int64_t> committed{0};
  // Where the reader's last page ended.
  std::atomic<std::uint64_t> last_end{0};
  // The reader asks for each commit. One placed in a call: the writer makes its changes where the
  // reader is and says it is ready, the reader lets it go from inside the call, and the writer
  // says when it is done. Others, of changes anywhere, the writer makes as soon as it can, which
  // is between calls or during one.
  struct Placing {
    std::mutex mutex;
    std::condition_variable changed;
    int loose = 0;
    int asked = -1;
    int ready = -1;
    int go = -1;
    int done = -1;
    bool stop = false;
  } placing;
  const auto wait_until = [&](const std::function<bool()>& condition) {
    std::unique_lock lock(placing.mutex);
    placing.changed.wait(lock, [&] { return condition() || placing.stop; });
  };
  const auto set = [&](int Placing::*field, int call) {
    const std::lock_guard lock(placing.mutex);
    placing.*field = call;
    placing.changed.notify_all();
  };

  const auto write = [&] {
    std::mt19937_64 random(kSeed + 1);
    const auto below = [&](std::int64_t bound) {
      return bound <= 0 ? 0 : static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(bound));
    };
    auto connection = expect_ok(Connection::open(sqlite_path()));
    // What readers see is the same without a sync to disk at every commit, which only costs time.
    expect_ok(connection.execute("PRAGMA synchronous = OFF"));
    const auto some_id = [&](const std::string& table, const std::string& where) {
      auto count = expect_ok(connection.prepare("SELECT count(*) FROM " + table + " WHERE " + where));
      const std::int64_t rows = expect_ok(count.step()) ? expect_ok(count.integer(0)) : 0;
      auto pick = expect_ok(connection.prepare("SELECT id FROM " + table + " WHERE " + where +
                                               " ORDER BY id LIMIT 1 OFFSET ?1"));
      expect_ok(pick.bind_all({below(rows)}));
      return expect_ok(pick.step()) ? expect_ok(pick.text(0)) : std::string();
    };
    const auto add_image = [&](const std::string& seen_at) {
      const std::string id = "new-" + std::to_string(random() % 1'000'000);
      expect_ok(connection.execute("INSERT OR IGNORE INTO assets (id, file_name, first_seen_at, last_seen_at, "
                                   "status) VALUES (?1, ?1 || '.jpg', ?2, ?2, 'discovered')", {id, seen_at}));
      for (std::int64_t copy = 0; copy <= below(2); ++copy) {
        const std::string library = below(2) == 0 ? "photos" : "projects";
        const std::string path = "/" + library + "/" + id + "-" + std::to_string(copy) + ".jpg";
        expect_ok(connection.execute("INSERT OR IGNORE INTO asset_locations (id, asset_id, library_id, path, "
                                     "is_current, first_seen_at, last_seen_at) VALUES (?1, ?2, ?3, ?4, 1, "
                                     "'2024', '2024')", {location_id(library, path), id, library, path}));
      }
    };
    const auto new_thumbnail = [&](const std::string& asset_id) {
      expect_ok(connection.execute(
          "INSERT INTO thumbnails (asset_id, thumb_path, width, height, status) VALUES (?1, ?2, 1, 1, ?3) "
          "ON CONFLICT(asset_id) DO UPDATE SET thumb_path = excluded.thumb_path, status = excluded.status",
          {asset_id, "/thumbs/" + std::to_string(random()) + ".jpg", below(4) == 0 ? "error" : "ready"}));
    };
    std::vector<models::Asset> current = states.listings[0];
    // A change anywhere, keeping the listing about its first size.
    const auto change_anywhere = [&] {
      switch (below(6)) {
        case 0: case 1:
          if (current.size() < listed_at_start) {
            char seen[32];
            std::snprintf(seen, sizeof seen, "2024-01-01 00:00:%02d", static_cast<int>(below(20)));
            add_image(seen);
          } else if (below(2) == 0) {  // a place deleted
            expect_ok(connection.execute("DELETE FROM asset_locations WHERE id = ?1",
                                         {some_id("asset_locations", "is_current = 1")}));
          } else {  // an image deleted
            const std::string id = some_id("assets", "1");
            for (const char* sql : {"DELETE FROM thumbnails WHERE asset_id = ?1",
                                    "DELETE FROM asset_locations WHERE asset_id = ?1",
                                    "DELETE FROM assets WHERE id = ?1"}) {
              expect_ok(connection.execute(sql, {id}));
            }
          }
          break;
        case 2:  // an image gone missing, or back
          expect_ok(connection.execute("UPDATE assets SET status = CASE status WHEN 'missing' THEN 'discovered' "
                                       "ELSE 'missing' END WHERE id = ?1", {some_id("assets", "1")}));
          break;
        default:
          new_thumbnail(some_id("assets", "1"));
      }
    };
    // Changes where the reader is: the row just after its last page gets a new thumbnail, and a
    // row is added or removed before it, so that a page read on from a place that the commit
    // moved is the rows of no state.
    const auto change_where_read = [&] {
      const std::uint64_t end = last_end;
      if (end < current.size()) new_thumbnail(current[end].id);
      if (end == 0 || current.empty()) return;
      if (current.size() < listed_at_start) return add_image("2024-01-01 00:01:00");
      const auto before_end = static_cast<std::int64_t>(std::min<std::size_t>(end, current.size()));
      const models::Asset& gone = current[below(before_end)];
      expect_ok(connection.execute("DELETE FROM asset_locations WHERE asset_id = ?1 AND path = ?2",
                                   {gone.id, gone.path}));
    };
    const auto commit = [&](Transaction& transaction) {
      const std::int64_t state = ++begun;
      expect_ok(transaction.commit());
      committed = state;
    };
    const auto publish = [&] {
      current = expect_ok(load_assets_from_connection(connection, 100'000, 0, std::nullopt));
      const std::lock_guard lock(states.mutex);
      states.listings[committed] = current;
      states.published = committed;
      states.published_one.notify_all();
    };
    int answered = -1;
    int loose_done = 0;
    while (true) {
      bool loose = false;
      {
        std::unique_lock lock(placing.mutex);
        placing.changed.wait(
            lock, [&] { return placing.stop || placing.asked > answered || placing.loose > loose_done; });
        if (placing.stop) return;
        loose = placing.loose > loose_done;
        if (!loose) answered = placing.asked;
      }
      if (loose) {
        ++loose_done;
        auto transaction = expect_ok(Transaction::begin(connection));
        for (std::int64_t i = 0; i <= below(3); ++i) change_anywhere();
        commit(transaction);
        publish();
        continue;
      }
      const int call = answered;
      auto transaction = expect_ok(Transaction::begin(connection));
      change_where_read();
      set(&Placing::ready, call);
      wait_until([&] { return placing.go == call; });
      commit(transaction);
      set(&Placing::done, call);
      publish();
    }
  };
  std::jthread writer([&] {
    try {
      write();
    } catch (const std::exception& error) {
      const std::lock_guard lock(states.mutex);
      states.failure = std::string("writer: ") + error.what();
      states.published_one.notify_all();
    }
    const std::lock_guard lock(placing.mutex);
    placing.stop = true;
    placing.changed.notify_all();
  });

  std::mt19937_64 random(kSeed);
  const auto below = [&](std::uint64_t bound) { return bound == 0 ? 0 : random() % bound; };
  const auto slice = [](const std::vector<models::Asset>& listing, std::uint64_t limit, std::uint64_t offset) {
    const auto from = std::min<std::size_t>(offset, listing.size());
    const auto to = std::min<std::size_t>(offset + limit, listing.size());
    return std::vector<models::Asset>(listing.begin() + from, listing.begin() + to);
  };
  std::uint64_t end = 0;
  bool at_the_end = false;
  bool in_other = false;
  std::string failure;
  for (int call = 0; call < kCalls && failure.empty(); ++call) {
    const bool was_in_other = std::exchange(in_other, below(25) == 0);
    const std::uint64_t limit = 1 + below(below(5) == 0 ? 120 : 25);
    // Mostly where the last page ended, or a row before or after it; a reader that reached the
    // end of the listing mostly starts again somewhere.
    std::uint64_t offset = below(listed_at_start + 10);
    if (!at_the_end || below(5) == 0) {
      switch (below(10)) {
        case 0: case 1: case 2: case 3: case 4: offset = end; break;
        case 5: case 6: offset = end == 0 ? 0 : end - 1; break;
        case 7: offset = end + 1; break;
        default: break;
      }
    }
    // A third of the calls on the kept connection get a commit placed at their first, second,
    // third or fourth read (a page read on reads three times, one at an offset four). One call in
    // eight asks for a commit at whatever moment; the others commit nothing.
    const bool placed = call > 0 && !in_other && !was_in_other && below(3) == 0;
    if (!placed && below(8) == 0) {
      const std::lock_guard lock(placing.mutex);
      ++placing.loose;
      placing.changed.notify_all();
    }
    if (placed) {
      set(&Placing::asked, call);
      wait_until([&] { return placing.ready == call; });
      ReadStartHook::arm(1 + static_cast<int>(below(4)), [&, call] {
        set(&Placing::go, call);
        wait_until([&] { return placing.done == call; });
      });
    }
    const std::int64_t first = committed;
    auto page = load_assets(in_other ? other : sqlite_path(), limit, offset);
    const std::int64_t last = begun;
    ReadStartHook::disarm();
    // A commit the call did not reach is let go after it.
    if (placed) set(&Placing::go, call);
    std::ostringstream what;
    what << "call " << call << " of seed " << kSeed << ": limit " << limit << ", offset " << offset
         << (in_other ? " of the second catalogue" : "");
    if (!page) {
      failure = what.str() + ": " + page.error();
      break;
    }
    if (in_other) {
      if (*page != slice(other_listing, limit, offset)) failure = what.str();
    } else {
      std::unique_lock lock(states.mutex);
      states.published_one.wait(lock, [&] { return states.published >= last || !states.failure.empty(); });
      if (!states.failure.empty()) break;
      bool found = false;
      for (std::int64_t state = first; state <= last && !found; ++state) {
        found = *page == slice(states.listings.at(state), limit, offset);
      }
      if (!found) {
        what << ", states " << first << ".." << last << ": answered";
        for (const auto& asset : *page) what << ' ' << asset.id << ' ' << asset.thumbnailPath.value_or("-");
        what << "; the offset's rows in state " << last << ':';
        for (const auto& asset : slice(states.listings.at(last), limit, offset)) {
          what << ' ' << asset.id << ' ' << asset.thumbnailPath.value_or("-");
        }
        failure = what.str();
      }
      // Later calls start in this state or a later one.
      states.listings.erase(states.listings.begin(), states.listings.lower_bound(first));
    }
    end = offset + page->size();
    at_the_end = page->size() < limit;
    last_end = end;
  }
  {
    const std::lock_guard lock(placing.mutex);
    placing.stop = true;
    placing.changed.notify_all();
  }
  writer.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(states.failure, "");
  EXPECT_GT(states.published, 500) << "the writer committed too seldom to test anything";
}

// At an orderly exit the kept connection is closed as the last one on the file: SQLite then moves
// the write-ahead log into the catalogue file and removes it, so the file alone holds every
// commit. A page asked after that reads on a connection of its own and keeps none open. The close
// holds for the rest of the process, so it happens in a child process.
TEST_F(ListingOrderTest, ClosingTheKeptConnectionLeavesEveryCommitInTheCatalogueFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  add_catalogue(30);
  const std::string catalogue = sqlite_path();
  const auto beside = [&](const char* suffix) { return std::filesystem::exists(catalogue + suffix); };
  const auto newest_in_a_copy = [&] {
    const auto copy = folder_.path() / "copy" / "catalogue.sqlite3";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(catalogue, copy);
    const auto rows = fresh_page(copy.string(), 1, 0);
    return rows.empty() ? std::string() : rows.front().id;
  };
  const auto close_and_check = [&] {
    std::string failure;
    const auto expect = [&](bool holds, const char* what) {
      if (!holds) failure += std::string("not so: ") + what + "\n";
    };
    expect(expect_ok(load_assets(catalogue, 10, 0)).size() == 10U, "the first page is read");
    // Committed on another connection after the page, which then closes.
    add_asset("after-listing", "after-listing.jpg", "jpg", "2024-06-01 00:00:00");
    add_location("after-listing", "photos", "/photos/after-listing.jpg");
    db_.reset();
    expect(beside("-wal"), "the log is there while the kept connection is open");
    close_kept_listing_connection();
    expect(!beside("-wal") && !beside("-shm"), "the log and its index are gone after the close");
    expect(newest_in_a_copy() == "after-listing", "a copy of the catalogue file alone holds the commit");
    const auto late = load_assets(catalogue, 10, 0);
    expect(late && !late->empty() && late->front().id == "after-listing", "a page asked later is read");
    expect(!beside("-wal") && !beside("-shm"), "no log is left after a page asked later");
    // The child ends here, without the fixture's clean-up.
    std::filesystem::remove_all(folder_.path());
    std::fputs(failure.c_str(), stderr);
    std::_Exit(failure.empty() ? 0 : 1);
  };
  EXPECT_EXIT(close_and_check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ListingOrderTest, APageReadOnFromARowStartsAtItInTheListingIndex) {
  add_catalogue(300);
  auto plan = expect_ok(db().prepare("EXPLAIN QUERY PLAN " + listing_page_after_row_sql()));
  const auto steps = expect_ok(read_rows(plan, [](Statement& row) { return row.text(3); }));
  std::string text;
  for (const std::string& step : steps) text += step + "\n";
  ASSERT_GE(steps.size(), 2U) << text;
  EXPECT_THAT(steps[0], AllOf(StartsWith("SEARCH a "), HasSubstr(" idx_assets_listing "),
                              HasSubstr("first_seen_at<?")))
      << text;
  EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << text;
}

TEST_F(ListingsTest, BuildsAssetsWithKindTagsAndOnlyReadyThumbnails) {
  add_library("lib", "L", "/lib");
  add_asset("a-ready", "Oak_Lamp.JPG", "jpg", "2024-01-01 00:00:03");
  add_asset("a-error", "rug", std::nullopt, "2024-01-01 00:00:02");
  add_asset("a-ignored", "x.png", "png", "2024-01-01 00:00:01");
  add_location("a-ready", "lib", "/lib/Oak_Lamp.JPG");
  add_location("a-error", "lib", "/lib/rug");
  add_location("a-ignored", "lib", "/lib/x.png");
  add_thumbnail("a-ready", "/thumbs/a-ready.jpg");
  add_thumbnail("a-error", "", "error");
  add_thumbnail("a-ignored", "/thumbs/a-ignored.jpg", "ignored");

  const auto assets = expect_ok(load_assets(sqlite_path(), std::nullopt, std::nullopt));
  ASSERT_EQ(assets.size(), 3U);
  EXPECT_EQ(assets[0], (models::Asset{.id = "a-ready",
                                      .fileName = "Oak_Lamp.JPG",
                                      .kind = "lamp",
                                      .tags = {"discovered", "jpg"},
                                      .matchScore = 0.0F,
                                      .path = "/lib/Oak_Lamp.JPG",
                                      .modelProfileId = "siglip2_base",
                                      .thumbnailPath = "/thumbs/a-ready.jpg"}));
  EXPECT_EQ(assets[1].tags, std::vector<std::string>{"discovered"});
  EXPECT_EQ(assets[1].kind, "rug");
  EXPECT_EQ(assets[1].thumbnailPath, std::nullopt);
  EXPECT_EQ(assets[2].thumbnailPath, std::nullopt);
}

TEST_F(ListingsTest, OnlyCurrentLocationsOfLiveAssetsInActiveLibrariesAreListed) {
  add_library("lib", "L", "/lib");
  add_library("paused", "P", "/paused", "paused");
  add_library("missing", "M", "/missing", "missing");
  add_asset("live", "live.jpg");
  add_asset("twice", "twice.jpg");
  add_asset("in-paused", "p.jpg");
  add_asset("in-missing", "m.jpg");
  add_asset("stale", "stale.jpg");
  add_location("live", "lib", "/lib/live.jpg");
  add_location("twice", "lib", "/lib/twice.jpg");
  add_location("twice", "lib", "/lib/copy/twice.jpg");
  add_location("in-paused", "paused", "/paused/p.jpg");
  add_location("in-missing", "missing", "/missing/m.jpg");
  add_location("stale", "lib", "/lib/stale.jpg", /*current=*/false);
  for (const char* status : {"missing", "removed", "deleted"}) {
    const std::string id = std::string("status-") + status;
    add_asset(id, id + ".jpg", "jpg", "2024-01-01 00:00:00", status);
    add_location(id, "lib", "/lib/" + id + ".jpg");
    add_thumbnail(id, "/thumbs/" + id + ".jpg");
    add_embedding(id, "siglip2_base");
  }

  auto listed = ids(expect_ok(load_assets(sqlite_path(), std::nullopt, std::nullopt)));
  std::ranges::sort(listed);
  EXPECT_EQ(listed, (std::vector<std::string>{"live", "twice", "twice"}));

  EXPECT_EQ(expect_ok(load_asset_path(sqlite_path(), "live")), "/lib/live.jpg");
  for (const char* hidden : {"in-paused", "in-missing", "stale", "status-missing", "unknown"}) {
    auto path = load_asset_path(sqlite_path(), hidden);
    ASSERT_FALSE(path.has_value()) << hidden;
    EXPECT_EQ(path.error(), "asset path not found");
  }
}

TEST_F(ListingsTest, APatternMatchesNamesOrPathsLiterally) {
  add_library("lib", "L", "/lib");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"percent", "/lib/100%.jpg"},        {"hundred", "/lib/1000.jpg"},
      {"underscore", "/lib/a_b.jpg"},      {"letter", "/lib/axb.jpg"},
      {"backslash", "/lib/c\\d.jpg"},      {"folder", "/lib/Kitchen/plain.jpg"},
      {"upper", "/lib/OAK TABLE.JPG"},
  };
  for (const auto& [id, path] : files) {
    add_asset(id, path.substr(path.rfind('/') + 1));
    add_location(id, "lib", path);
  }

  EXPECT_EQ(matching(literal_substring_pattern("0%")), std::vector<std::string>{"percent"});
  EXPECT_EQ(matching(literal_substring_pattern("a_b")), std::vector<std::string>{"underscore"});
  EXPECT_EQ(matching(literal_substring_pattern("c\\d")), std::vector<std::string>{"backslash"});
  // Only the folder part of the path holds "kitchen".
  EXPECT_EQ(matching(literal_substring_pattern("kitchen")), std::vector<std::string>{"folder"});
  EXPECT_EQ(matching(literal_substring_pattern("oak table")), std::vector<std::string>{"upper"});
  // The pattern is used as given: an unescaped "_" is a wildcard.
  EXPECT_EQ(matching("%a_b%"), (std::vector<std::string>{"letter", "underscore"}));
  EXPECT_EQ(expect_ok(load_assets_from_connection(db(), 500, 0, std::nullopt)).size(), 7U);
}

TEST_F(ListingsTest, RankedLoadKeepsHitOrderScoresAndDuplicatesAndSkipsUnlistedHits) {
  add_library("lib", "L", "/lib");
  add_library("paused", "P", "/paused", "paused");
  add_assets(3);
  add_asset("hidden", "hidden.jpg");
  add_location("hidden", "paused", "/paused/hidden.jpg");

  const std::vector<RankedAssetHit> hits = {
      {"lib-a0", 0.9F}, {"hidden", 0.8F}, {"gone", 0.7F}, {"lib-a2", 0.5F}, {"lib-a0", 0.25F}};
  const auto assets = expect_ok(load_assets_by_ranked_ids(sqlite_path(), hits, "nomic_v15"));
  EXPECT_EQ(ids(assets), (std::vector<std::string>{"lib-a0", "lib-a2", "lib-a0"}));
  EXPECT_FLOAT_EQ(assets[0].matchScore, 0.9F);
  EXPECT_FLOAT_EQ(assets[1].matchScore, 0.5F);
  EXPECT_FLOAT_EQ(assets[2].matchScore, 0.25F);
  EXPECT_EQ(assets[1].modelProfileId, "nomic_v15");
  EXPECT_EQ(assets[1].path, "/lib/lib-a2.jpg");
}

TEST_F(ListingsTest, RankedLoadLooksAtNoMoreThanFiveHundredHits) {
  add_library("lib", "L", "/lib");
  add_assets(2);
  std::vector<RankedAssetHit> hits(500, RankedAssetHit{"nothing", 0.1F});
  hits.push_back({"lib-a1", 0.05F});
  EXPECT_TRUE(expect_ok(load_assets_by_ranked_ids(sqlite_path(), hits, "p")).empty());
  hits.erase(hits.begin());
  EXPECT_EQ(expect_ok(load_assets_by_ranked_ids(sqlite_path(), hits, "p")).size(), 1U);
}

}  // namespace
}  // namespace quistal::db
