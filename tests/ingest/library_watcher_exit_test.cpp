// The library watcher's rescans while the process exits. Stopping the runs for exit lasts for
// the rest of the process, so these cases have a binary of their own.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "domain/run_threads.h"
#include "library_watcher_fixture.h"

namespace quistal::library_watcher {
namespace {

using namespace watcher_testing;

// A flag one thread raises and another waits for.
class Signal {
public:
    void raise() {
        {
            const std::lock_guard lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    bool raised() const {
        const std::lock_guard lock(mutex_);
        return raised_;
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return raised_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

class LibraryWatcherExitTest : public LibraryWatcherTest {
protected:
    // A library holding one photo, marked missing so that the watcher's first refresh makes it
    // active and rescans it.
    models::SourceFolder add_library_to_rescan() {
        const auto library = add_library_folder(make_folder("lib"));
        write_file(fs::path(library.path) / "photo.jpg");
        exec("UPDATE libraries SET status = 'missing' WHERE id = ?1", {library.id});
        return library;
    }

    // Starts the watcher with the real scanner behind a first checkpoint that raises `parked` if
    // the run is paused there; once `until_parked`, it passes the checkpoint until it has.
    void start_with_checkpoint(bool until_parked) {
        start(fast_timing(), [this, until_parked](const std::string& sqlite_path,
                                                  const std::vector<models::SourceFolder>& folders,
                                                  std::string_view priority_strategy, events::EventEmitter& app,
                                                  const indexing::IndexingControl& control,
                                                  const scanner::JobStatusCallback& on_job_status)
                  -> std::expected<models::IndexingRunState, std::string> {
            scanning_.raise();
            for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
                control.wait_if_paused([&] { parked_.raise(); });
                if (!until_parked || parked_.raised()) break;
                std::this_thread::sleep_for(1ms);
            }
            return scanner::scan_libraries_with_progress(sqlite_path, folders, priority_strategy, app, control,
                                                         on_job_status);
        });
    }

    Signal scanning_;
    Signal parked_;
};

TEST_F(LibraryWatcherExitTest, ExitPausesARescanLikeAUserScan) {
    const auto library = add_library_to_rescan();
    start_with_checkpoint(true);

    ASSERT_TRUE(scanning_.wait());
    EXPECT_TRUE(indexing::stop_runs_for_exit(30s));
    ASSERT_TRUE(parked_.wait());
    EXPECT_TRUE(control_.is_running());

    EXPECT_TRUE(control_.resume());
    ASSERT_TRUE(wait_for_rescans(library.id, 1));
    EXPECT_TRUE(eventually([&] { return asset_at(fs::path(library.path) / "photo.jpg").has_value(); }));
}

// Beginning a run clears its control's pause; a rescan the watcher begins once exit has stopped
// the runs must not scan all the same.
TEST_F(LibraryWatcherExitTest, RescanBegunAfterExitStoppedTheRunsStaysPaused) {
    const auto library = add_library_to_rescan();
    EXPECT_TRUE(indexing::stop_runs_for_exit(30s));
    start_with_checkpoint(false);

    ASSERT_TRUE(scanning_.wait());
    ASSERT_TRUE(parked_.wait());
    EXPECT_TRUE(control_.is_running());
    EXPECT_EQ(rescans_of(library.id), 0U);
    EXPECT_FALSE(asset_at(fs::path(library.path) / "photo.jpg").has_value());

    // Only held: resumed, it scans.
    EXPECT_TRUE(control_.resume());
    ASSERT_TRUE(wait_for_rescans(library.id, 1));
    EXPECT_TRUE(eventually([&] { return asset_at(fs::path(library.path) / "photo.jpg").has_value(); }));
}

}  // namespace
}  // namespace quistal::library_watcher
