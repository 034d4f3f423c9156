// The library watcher at the system's limits: a root refused at the watch limit, folders that
// appear while at it, and a library larger than the kernel's event queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "library_watcher_fixture.h"

namespace quistal::library_watcher {
namespace {

using namespace watcher_testing;

TEST_F(LibraryWatcherTest, RootRefusedAtTheWatchLimitIsReportedOnceAndStillRescannedPeriodically) {
    const auto library = add_library_folder(make_folder("lib"));
    WatcherTiming timing = fast_timing();
    timing.refresh_interval = 100ms;
    timing.first_periodic_rescan = 1s;
    WatcherEnvironment environment{.timing = timing, .now = {},
                                   .create_file_watcher = at_watch_limit_while(std::make_shared<std::atomic<bool>>(true)),
                                   .home = {}, .load_libraries = {}};
    thread_ = std::jthread([this, environment](std::stop_token stop) {
        run_library_watcher(app_, state_, status_, control_, environment, stop);
    });

    ASSERT_TRUE(wait_for_rescans(library.id, 1));  // the periodic rescan, after several refreshes
    const auto errors = app_.events_of<events::JobError>();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors.front().error.find("fs.inotify.max_user_watches"), std::string::npos) << errors.front().error;
}

// A folder refused at the limit is tried again at each refresh; once it is watched, one rescan
// finds what was put there meanwhile, and the watch sees what comes after.
TEST_F(LibraryWatcherTest, FolderRefusedAtTheWatchLimitIsWatchedOnceTheLimitFreesAndRescannedOnce) {
    const auto library = add_library_folder(make_folder("lib"));
    const auto sentinel = add_library_folder(make_folder("sentinel"));
    auto limit = std::make_shared<test_support::SmallWatchLimit>(2);  // the two roots
    start_watching({library, sentinel}, fast_timing(), under(limit));
    const auto settle = [&] {
        std::this_thread::sleep_for(fast_timing().refresh_interval * 3);
        sync_through(sentinel);
    };

    // Its creation is seen (the root is watched) and rescanned; the folder itself is refused.
    const fs::path later = fs::path(library.path) / "later";
    fs::create_directory(later);
    ASSERT_TRUE(wait_for_rescans(library.id, 2));
    write_file(later / "meanwhile.jpg");
    settle();
    EXPECT_EQ(rescans_of(library.id), 2U);
    EXPECT_FALSE(asset_at(later / "meanwhile.jpg").has_value());

    limit->raise_to(3);
    ASSERT_TRUE(wait_for_rescans(library.id, 3));
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_TRUE(asset_at(later / "meanwhile.jpg").has_value());
    write_file(later / "after.jpg");
    ASSERT_TRUE(wait_for_rescans(library.id, 4));
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_TRUE(asset_at(later / "after.jpg").has_value());

    settle();
    EXPECT_EQ(rescans_of(library.id), 4U);
    const auto errors = job_error_texts();
    ASSERT_EQ(errors.size(), 1U) << errors.back();
    EXPECT_NE(errors.front().find("fs.inotify.max_user_watches"), std::string::npos) << errors.front();
}

// A tree larger than the limit keeps the watches it got; each refresh tries again only where it
// was refused, never the whole tree, and the limit is reported once.
TEST_F(LibraryWatcherTest, TreeBeyondTheWatchLimitIsNotRegisteredAgainAtEachRefresh) {
    const auto library = add_library_folder(make_folder("lib"));
    for (const char* name : {"a", "b", "c", "d", "e"}) make_folder("lib/" + std::string(name));
    auto limit = std::make_shared<test_support::SmallWatchLimit>(3);
    // The add-watch calls made before each refresh, noted as it asks for the home folder.
    struct Notes {
        std::mutex mutex;
        std::vector<std::size_t> calls;
    };
    auto notes = std::make_shared<Notes>();
    WatcherTiming timing = fast_timing();
    timing.refresh_interval = 50ms;
    start(WatcherEnvironment{.timing = timing, .now = {}, .create_file_watcher = under(limit),
                             .home = [limit, notes] {
                                 const std::lock_guard lock(notes->mutex);
                                 notes->calls.push_back(limit->calls());
                                 return std::optional<fs::path>();
                             },
                             .load_libraries = {}, .scan = {}});

    ASSERT_TRUE(eventually([&] {
        const std::lock_guard lock(notes->mutex);
        return notes->calls.size() >= 6;
    }));
    stop();
    const std::lock_guard lock(notes->mutex);
    const auto& calls = notes->calls;
    EXPECT_EQ(calls[1] - calls[0], 4U) << "the root, two folders, and the one refused";
    for (std::size_t refresh = 1; refresh + 1 < calls.size(); ++refresh) {
        EXPECT_EQ(calls[refresh + 1] - calls[refresh], 1U) << "refresh " << refresh;
    }
    const auto errors = job_error_texts();
    ASSERT_EQ(errors.size(), 1U) << errors.back();
    EXPECT_NE(errors.front().find("fs.inotify.max_user_watches"), std::string::npos) << errors.front();
}

// A library of more folders than the kernel's event queue holds: recovering from an overflow,
// and dropping the library, must not overflow the queue again.
TEST_F(LibraryWatcherTest, LibraryLargerThanTheEventQueueRecoversFromOneOverflowAndIsDroppedQuietly) {
    const long limit = test_support::inotify_queue_limit();
    if (limit == 0 || limit > 100'000) GTEST_SKIP() << "event queue size unknown or too large: " << limit;
    const auto big = add_library_folder(large_tree_.emplace().root());
    const auto small = add_library_folder(make_folder("small"));
    const fs::path a = fs::path(small.path) / "a.txt";
    const fs::path b = fs::path(small.path) / "b.txt";
    write_file(a);
    write_file(b);
    start_watching({big, small}, fast_timing(), behind(gate_));

    // Twice as many changes as the queue holds; two files take turns, since a change repeating
    // the last queued one is merged with it.
    gate_.hold();
    for (long i = 0; i < 2 * limit; ++i) {
        fs::permissions(i % 2 == 0 ? a : b, i % 4 < 2 ? fs::perms::owner_read : fs::perms::owner_all);
    }
    gate_.release();
    ASSERT_TRUE(wait_for_rescans(big.id, 2));
    ASSERT_TRUE(wait_for_rescans(small.id, 2));
    ASSERT_TRUE(app_.wait_for_threads());
    sync_through(small);
    EXPECT_EQ(rescans_of(big.id), 2U);
    const auto errors = job_error_texts();
    ASSERT_EQ(errors.size(), 1U) << errors.back();
    EXPECT_NE(errors.front().find("overflowed"), std::string::npos) << errors.front();

    // A removed library is unwatched at the next refresh.
    exec("UPDATE libraries SET status = 'removed' WHERE id = ?1", {big.id});
    std::this_thread::sleep_for(fast_timing().refresh_interval * 3);
    sync_through(small);
    EXPECT_EQ(rescans_of(small.id), 4U);
    EXPECT_EQ(job_errors(), 1U) << job_error_texts().back();
}

// The watch limit refuses every folder that appears below a watched root: one report for the
// root, however many folders it hits, until the root has been watched whole again.
TEST_F(LibraryWatcherTest, WatchLimitIsReportedOncePerRootUntilItIsWatchedWholeAgain) {
    const auto [first, second, link, library] = add_linked_library();
    (void)second;
    const auto sentinel = add_library_folder(make_folder("sentinel"));
    auto at_limit = std::make_shared<std::atomic<bool>>(false);
    start_watching({library, sentinel}, fast_timing(), at_watch_limit_while(at_limit));
    // Waits past a few refreshes, then for the sentinel's rescan.
    const auto settle = [&] {
        std::this_thread::sleep_for(fast_timing().refresh_interval * 3);
        sync_through(sentinel);
    };

    *at_limit = true;
    for (const char* name : {"new-1", "new-2", "new-3"}) fs::create_directory(first / name);
    settle();
    auto errors = job_error_texts();
    ASSERT_EQ(errors.size(), 1U) << errors.back();
    EXPECT_NE(errors.front().find("fs.inotify.max_user_watches"), std::string::npos) << errors.front();
    EXPECT_NE(errors.front().find(link.string() + ":"), std::string::npos) << errors.front();

    // Watched whole again once the limit frees (the refused folders are watched, and the library
    // rescanned), then the limit recurs.
    *at_limit = false;
    ASSERT_TRUE(wait_for_rescans(library.id, rescans_of(library.id) + 1));
    settle();
    EXPECT_EQ(job_errors(), 1U);
    *at_limit = true;
    fs::create_directory(first / "new-1/new-4");
    settle();
    EXPECT_EQ(job_errors(), 2U);
}

}  // namespace
}  // namespace quistal::library_watcher
