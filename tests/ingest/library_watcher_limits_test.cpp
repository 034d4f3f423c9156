// The library watcher at the system's limits: a root refused at the watch limit, folders that
// appear while at it, and a library larger than the kernel's event queue.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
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

    // Watched whole again (the link pointed elsewhere is watched afresh), then the limit recurs.
    *at_limit = false;
    const std::size_t rescans = rescans_of(library.id);
    fs::remove(link);
    fs::create_directory_symlink(second, link);
    ASSERT_TRUE(wait_for_rescans(library.id, rescans + 1));
    settle();
    EXPECT_EQ(job_errors(), 1U);
    *at_limit = true;
    fs::create_directory(second / "new-4");
    settle();
    EXPECT_EQ(job_errors(), 2U);
}

}  // namespace
}  // namespace quistal::library_watcher
