// The library watcher on real folders, the real inotify watcher, a real catalogue and real scan
// and thumbnail threads, with its timing shortened (quiet time 300 ms instead of 2 s, refresh
// every 600 ms instead of 15 s).
//
// That a library was NOT rescanned is shown against a sentinel library changed afterwards: the
// watcher handles events in order and rescans the library that became due first, so once the
// sentinel's rescan has run, a rescan of the earlier library would have run before it.
#include "ingest/library_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "../support/recording_app_handle.h"
#include "catalog/libraries.h"
#include "domain/run_threads.h"
#include "scanner_fixture.h"

namespace quistal::library_watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::expect_ok;
using scanner::testing::write_file;

constexpr auto kQuiet = 300ms;

WatcherTiming fast_timing() {
    return WatcherTiming{.receive_timeout = 20ms,
                         .quiet_time = kQuiet,
                         .refresh_interval = 600ms,
                         .first_periodic_rescan = 1h,
                         .periodic_rescan_interval = 1h};
}

// Polls `done` until it holds; false after 30 s.
template <typename Done>
bool eventually(Done done) {
    const auto deadline = Clock::now() + 30s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class LibraryWatcherTest : public scanner::testing::ScannerTest {
protected:
    void TearDown() override { stop(); }

    void start(WatcherTiming timing = fast_timing(), ScanLibraries scan = {}) {
        WatcherEnvironment environment{.timing = timing, .now = {}, .create_file_watcher = {},
                                       .home = [] { return std::optional<fs::path>(); }, .scan = std::move(scan)};
        thread_ = std::jthread([this, environment](std::stop_token stop) {
            run_library_watcher(app_, state_, status_, control_, environment, stop);
        });
    }

    void stop() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
        EXPECT_TRUE(app_.wait_for_threads());
    }

    // Starts the watcher with the libraries marked missing although their roots exist: the first
    // refresh makes them active and watches them, and each is rescanned once. Answers when those
    // rescans and their thumbnail passes are done, with every root watched.
    void start_watching(const std::vector<models::SourceFolder>& libraries, WatcherTiming timing = fast_timing()) {
        for (const auto& library : libraries) exec("UPDATE libraries SET status = 'missing' WHERE id = ?1", {library.id});
        start(timing);
        for (const auto& library : libraries) ASSERT_TRUE(wait_for_rescans(library.id, 1)) << library.path;
        ASSERT_TRUE(app_.wait_for_threads());
    }

    // Rescans of a library so far: the scanner reports every readable library once at its end.
    static std::size_t rescans_in(const std::vector<events::BackendEvent>& events, const std::string& library_id) {
        return std::ranges::count_if(events, [&](const events::BackendEvent& event) {
            const auto* progress = std::get_if<events::ScanProgress>(&event);
            return progress != nullptr && progress->libraryId == library_id;
        });
    }
    std::size_t rescans_of(const std::string& library_id) const { return rescans_in(app_.events(), library_id); }
    bool wait_for_rescans(const std::string& library_id, std::size_t count) {
        return app_.recorder().wait_until(
            [&](const auto& events) { return rescans_in(events, library_id) >= count; });
    }

    // Saves a new file in the sentinel library and waits until its rescan and thumbnail pass have run.
    void sync_through(const models::SourceFolder& sentinel) {
        const std::size_t before = rescans_of(sentinel.id);
        write_file(fs::path(sentinel.path) / ("sentinel-" + std::to_string(before) + ".jpg"));
        ASSERT_TRUE(wait_for_rescans(sentinel.id, before + 1));
        ASSERT_TRUE(app_.wait_for_threads());
    }

    std::vector<std::string> libraries_with_row(const fs::path& path) {
        std::vector<std::string> ids;
        auto statement = expect_ok(db().prepare(
            "SELECT DISTINCT library_id FROM library_watch_events WHERE path = ?1 ORDER BY library_id"));
        expect_ok(statement.bind_all({path.string()}));
        while (expect_ok(statement.step())) ids.push_back(expect_ok(statement.text(0)));
        return ids;
    }

    std::optional<models::SourceFolder> stored_library(const std::string& id) {
        for (auto& library : expect_ok(db::load_libraries(sqlite_path()))) {
            if (library.id == id) return library;
        }
        return std::nullopt;
    }

    std::size_t job_errors() const { return app_.events_of<events::JobError>().size(); }

    testing::RecordingAppHandle app_;
    state::AppState state_;
    std::jthread thread_;
};

TEST_F(LibraryWatcherTest, BurstOfSavesGivesOneRescanAfterTheQuietTime) {
    const auto library = add_library_folder(make_folder("lib"));
    const auto sentinel = add_library_folder(make_folder("sentinel"));
    start_watching({library, sentinel});

    // Three saves within a fraction of the quiet time, in a sub-folder made meanwhile.
    const fs::path folder = make_folder("lib/new");
    write_file(folder / "a.jpg");
    std::this_thread::sleep_for(kQuiet / 6);
    write_file(folder / "b.jpg");
    std::this_thread::sleep_for(kQuiet / 6);
    write_file(folder / "c.jpg");
    const auto last_save = Clock::now();
    ASSERT_TRUE(wait_for_rescans(library.id, 2));
    EXPECT_GE(Clock::now() - last_save, kQuiet);
    ASSERT_TRUE(app_.wait_for_threads());
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) EXPECT_TRUE(asset_at(folder / name).has_value()) << name;

    sync_through(sentinel);
    EXPECT_EQ(rescans_of(library.id), 2U);
    EXPECT_EQ(job_errors(), 0U);
}

TEST_F(LibraryWatcherTest, EventsMatchLibraryRootsByWholeComponents) {
    const auto outer = add_library_folder(make_folder("x/lib"));
    const auto inner = add_library_folder(make_folder("x/lib/inner"));
    const auto sibling = add_library_folder(make_folder("x/lib2"));
    start_watching({outer, inner, sibling});

    const fs::path nested_file = fs::path(inner.path) / "a.jpg";
    const fs::path sibling_file = fs::path(sibling.path) / "b.jpg";
    write_file(nested_file);
    write_file(sibling_file);
    ASSERT_TRUE(eventually([&] { return !libraries_with_row(sibling_file).empty(); }));

    std::vector<std::string> both{outer.id, inner.id};
    std::ranges::sort(both);
    EXPECT_EQ(libraries_with_row(nested_file), both);
    EXPECT_EQ(libraries_with_row(sibling_file), std::vector<std::string>{sibling.id});
}

TEST_F(LibraryWatcherTest, LibraryStaysPendingWhileAnotherScanRunsAndIsRescannedAfterIt) {
    const auto library = add_library_folder(make_folder("lib"));
    start_watching({library});

    const indexing::RunStart user_scan = control_.begin_run();
    ASSERT_TRUE(user_scan.started);
    write_file(fs::path(library.path) / "photo.jpg");
    ASSERT_TRUE(eventually([&] { return !libraries_with_row(fs::path(library.path) / "photo.jpg").empty(); }));
    std::this_thread::sleep_for(kQuiet * 3);  // several retries refused by the gate
    EXPECT_EQ(rescans_of(library.id), 1U);

    control_.finish_run(user_scan.run_id);
    ASSERT_TRUE(wait_for_rescans(library.id, 2));
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_TRUE(asset_at(fs::path(library.path) / "photo.jpg").has_value());
}

TEST_F(LibraryWatcherTest, RootDeletedGoesMissingAndWhenRestoredIsActiveWatchedAndRescanned) {
    const auto library = add_library_folder(make_folder("lib"));
    start_watching({library});
    const std::size_t snapshots = app_.events_of<events::ScanCompleted>().size();

    fs::remove_all(library.path);
    ASSERT_TRUE(eventually([&] { return stored_library(library.id)->status == "missing"; }));
    ASSERT_TRUE(app_.recorder().wait_until([&](const auto& events) {
        return static_cast<std::size_t>(std::ranges::count_if(events, [](const events::BackendEvent& event) {
                   return std::holds_alternative<events::ScanCompleted>(event);
               })) > snapshots;
    }));
    ASSERT_TRUE(app_.recorder().wait_until([](const auto& events) {
        return std::ranges::any_of(
            events, [](const events::BackendEvent& event) { return std::holds_alternative<events::JobError>(event); });
    }));
    const auto errors = app_.events_of<events::JobError>();
    EXPECT_EQ(errors.front().jobId, kWatcherJobId);
    EXPECT_NE(errors.front().error.find("removed"), std::string::npos) << errors.front().error;

    make_folder("lib");
    write_file(fs::path(library.path) / "back.jpg");
    ASSERT_TRUE(eventually([&] { return asset_at(fs::path(library.path) / "back.jpg").has_value(); }));
    EXPECT_NE(stored_library(library.id)->status, "missing");

    // Watched again: a later save is seen without any refresh's help.
    ASSERT_TRUE(app_.wait_for_threads());
    write_file(fs::path(library.path) / "later.jpg");
    EXPECT_TRUE(eventually([&] { return asset_at(fs::path(library.path) / "later.jpg").has_value(); }));
}

TEST_F(LibraryWatcherTest, FailedRescansAreReportedAndFreeTheScanGate) {
    const auto library = add_library_folder(make_folder("lib"));
    start_watching({library});

    struct Case {
        const char* what;
        const char* trigger;
    };
    const Case cases[] = {
        {"scan job refused",
         "CREATE TRIGGER refuse BEFORE UPDATE ON index_jobs BEGIN SELECT RAISE(ABORT, 'scan job refused'); END"},
        {"asset refused",
         "CREATE TRIGGER refuse BEFORE INSERT ON assets BEGIN SELECT RAISE(ABORT, 'asset refused'); END"},
    };
    int file = 0;
    for (const Case& failure : cases) {
        exec(failure.trigger);
        write_file(fs::path(library.path) / ("photo-" + std::to_string(++file) + ".jpg"));
        ASSERT_TRUE(app_.recorder().wait_until([&](const auto& events) {
            return std::ranges::any_of(events, [&](const events::BackendEvent& event) {
                const auto* error = std::get_if<events::JobError>(&event);
                return error != nullptr && error->jobId == kWatcherJobId &&
                       error->error.find(failure.what) != std::string::npos;
            });
        })) << failure.what;
        ASSERT_TRUE(app_.wait_for_threads());
        EXPECT_FALSE(control_.is_running()) << failure.what;
        exec("DROP TRIGGER refuse");
    }

    // The gate is free again: the next change is rescanned and catalogued.
    write_file(fs::path(library.path) / "after.jpg");
    EXPECT_TRUE(eventually([&] { return asset_at(fs::path(library.path) / "after.jpg").has_value(); }));
}

TEST_F(LibraryWatcherTest, RescanThatThrowsIsReportedAsAWatcherErrorAndFreesTheGate) {
    const auto library = add_library_folder(make_folder("lib"));
    write_file(fs::path(library.path) / "photo.jpg");
    // Made active again by the first refresh, so rescanned at once.
    exec("UPDATE libraries SET status = 'missing' WHERE id = ?1", {library.id});
    std::atomic<int> scans = 0;
    start(fast_timing(), [&](const std::string& sqlite_path, const std::vector<models::SourceFolder>& folders,
                             std::string_view priority_strategy, events::EventEmitter& app,
                             const indexing::IndexingControl& control, const scanner::JobStatusCallback& on_job_status)
              -> std::expected<models::IndexingRunState, std::string> {
        if (++scans == 1) throw std::runtime_error("scanner ran out of memory");
        return scanner::scan_libraries_with_progress(sqlite_path, folders, priority_strategy, app, control,
                                                     on_job_status);
    });

    ASSERT_TRUE(app_.recorder().wait_until([](const auto& events) {
        return std::ranges::any_of(events, [](const events::BackendEvent& event) {
            return std::holds_alternative<events::JobError>(event);
        });
    }));
    EXPECT_EQ(app_.events_of<events::JobError>().front(),
              (events::JobError{std::string(kWatcherJobId), std::nullopt, "scanner ran out of memory"}));

    // The gate is free again: the next change is rescanned and catalogued.
    write_file(fs::path(library.path) / "after.jpg");
    EXPECT_TRUE(eventually([&] { return asset_at(fs::path(library.path) / "after.jpg").has_value(); }));
    EXPECT_EQ(app_.events_of<events::JobError>().size(), 1U);
}

TEST_F(LibraryWatcherTest, ExitPausesARescanLikeAUserScan) {
    const auto library = add_library_folder(make_folder("lib"));
    write_file(fs::path(library.path) / "photo.jpg");
    exec("UPDATE libraries SET status = 'missing' WHERE id = ?1", {library.id});
    std::mutex mutex;
    std::condition_variable changed;
    bool scanning = false;
    bool parked = false;
    const auto note = [&](bool& flag) {
        const std::lock_guard lock(mutex);
        flag = true;
        changed.notify_all();
    };
    const auto is_set = [&](const bool& flag) {
        const std::lock_guard lock(mutex);
        return flag;
    };
    const auto noted = [&](const bool& flag) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return flag; });
    };
    start(fast_timing(), [&](const std::string& sqlite_path, const std::vector<models::SourceFolder>& folders,
                             std::string_view priority_strategy, events::EventEmitter& app,
                             const indexing::IndexingControl& control, const scanner::JobStatusCallback& on_job_status)
              -> std::expected<models::IndexingRunState, std::string> {
        note(scanning);
        // The scanner's checkpoint, passed until a pause holds the run there once.
        for (const auto deadline = Clock::now() + 10s; !is_set(parked) && Clock::now() < deadline;) {
            control.wait_if_paused([&] { note(parked); });
            std::this_thread::sleep_for(1ms);
        }
        return scanner::scan_libraries_with_progress(sqlite_path, folders, priority_strategy, app, control,
                                                     on_job_status);
    });

    ASSERT_TRUE(noted(scanning));
    EXPECT_TRUE(indexing::stop_runs_for_exit(30s));
    ASSERT_TRUE(noted(parked));
    EXPECT_TRUE(control_.is_running());

    EXPECT_TRUE(control_.resume());
    ASSERT_TRUE(wait_for_rescans(library.id, 1));
    EXPECT_TRUE(eventually([&] { return asset_at(fs::path(library.path) / "photo.jpg").has_value(); }));
}

TEST_F(LibraryWatcherTest, RenamedLibraryIsRelocatedAndKeepsItsAssets) {
    const auto library = add_library_folder(make_folder("Photos/Lib"));
    make_folder("Photos/Lib/sub");
    for (const char* name : {"a.jpg", "sub/b.jpg", "sub/c.jpg"}) write_file(fs::path(library.path) / name, 64);
    scan_ok({library});
    const auto asset = asset_at(fs::path(library.path) / "sub/b.jpg");
    ASSERT_TRUE(asset.has_value());
    start();

    const fs::path renamed = folder_.path() / "Photos/Lib 2024";
    fs::rename(library.path, renamed);
    ASSERT_TRUE(eventually([&] { return stored_library(library.id)->path == renamed.string(); }));
    ASSERT_TRUE(wait_for_rescans(library.id, 1));
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_EQ(asset_at(renamed / "sub/b.jpg"), asset);
    EXPECT_EQ(current_locations(library.id), 3);
    EXPECT_EQ(stored_library(library.id)->status, "ready");
}

TEST_F(LibraryWatcherTest, LibraryRootThatIsALinkPointedElsewhereIsWatchedAgainAndRescanned) {
    const fs::path first = make_folder("first");
    const fs::path second = make_folder("second");
    const fs::path link = folder_.path() / "lib";
    fs::create_directory_symlink(first, link);
    const auto library = add_library_folder(link);
    start_watching({library});

    write_file(second / "there.jpg");
    fs::remove(link);
    fs::create_directory_symlink(second, link);
    ASSERT_TRUE(eventually([&] { return asset_at(link / "there.jpg").has_value(); }));
    ASSERT_TRUE(app_.wait_for_threads());

    write_file(second / "later.jpg");
    EXPECT_TRUE(eventually([&] { return asset_at(link / "later.jpg").has_value(); }));
}

TEST_F(LibraryWatcherTest, WritesInADataFolderInsideALibraryStartNoRescans) {
    // The whole temporary folder, the catalogue's data folder included, is one library.
    const auto library = add_library_folder(folder_.path());
    db::testing::TempFolder elsewhere;
    const auto sentinel = add_library_folder(elsewhere.path());
    start_watching({library, sentinel});
    const std::size_t rescans = rescans_of(library.id);

    // The sentinel's rescan and thumbnail pass write the catalogue in the data folder.
    sync_through(sentinel);
    sync_through(sentinel);
    EXPECT_EQ(rescans_of(library.id), rescans);
}

// With the real constants on a clock the test moves: the first periodic rescan is queued 20 s
// after the start, and the library is rescanned once 2 whole seconds have passed since then.
TEST_F(LibraryWatcherTest, PeriodicRescanComesAfterTwentySecondsForExistingLibrariesOnly) {
    const auto present = add_library_folder(make_folder("present"));
    const auto gone = add_library_folder(make_folder("gone"));
    fs::remove(gone.path);
    const TimePoint started = Clock::now();
    std::atomic<std::int64_t> elapsed_ms{0};
    const auto set_clock = [&](std::int64_t ms) {
        elapsed_ms = ms;
        std::this_thread::sleep_for(700ms);  // a few turns of the loop at the new time
    };
    WatcherEnvironment environment{
        .timing = {}, .now = [&] { return started + std::chrono::milliseconds(elapsed_ms.load()); },
        .create_file_watcher = {}, .home = [] { return std::optional<fs::path>(); }};
    thread_ = std::jthread([this, environment](std::stop_token stop) {
        run_library_watcher(app_, state_, status_, control_, environment, stop);
    });
    const auto periodic_rows = [&](const std::string& id) {
        return integer_of("SELECT COUNT(*) FROM library_watch_events WHERE library_id = ?1 AND event_kind = ?2",
                          {id, std::string(kPeriodicRescanKind)});
    };

    ASSERT_TRUE(eventually([&] { return stored_library(gone.id)->status == "missing"; }));  // refreshed at once
    set_clock(19'999);
    EXPECT_EQ(periodic_rows(present.id), 0);
    set_clock(20'000);
    ASSERT_TRUE(eventually([&] { return periodic_rows(present.id) == 1; }));
    set_clock(21'999);
    EXPECT_EQ(rescans_of(present.id), 0U);
    set_clock(22'000);
    EXPECT_TRUE(wait_for_rescans(present.id, 1));
    EXPECT_EQ(periodic_rows(gone.id), 0);
}

TEST_F(LibraryWatcherTest, RootRefusedAtTheWatchLimitIsReportedOnceAndStillRescannedPeriodically) {
    const auto library = add_library_folder(make_folder("lib"));
    WatcherTiming timing = fast_timing();
    timing.refresh_interval = 100ms;
    timing.first_periodic_rescan = 1s;
    WatcherEnvironment environment{
        .timing = timing, .now = {},
        .create_file_watcher = [](fswatch::Callback callback, fswatch::Options options) {
            options.add_watch = [](int, const char*, std::uint32_t) {
                errno = ENOSPC;
                return -1;
            };
            return fswatch::FileWatcher::create(std::move(callback), std::move(options));
        },
        .home = {}};
    thread_ = std::jthread([this, environment](std::stop_token stop) {
        run_library_watcher(app_, state_, status_, control_, environment, stop);
    });

    ASSERT_TRUE(wait_for_rescans(library.id, 1));  // the periodic rescan, after several refreshes
    const auto errors = app_.events_of<events::JobError>();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_NE(errors.front().error.find("fs.inotify.max_user_watches"), std::string::npos) << errors.front().error;
}

TEST_F(LibraryWatcherTest, FileWatcherThatCannotBeCreatedSendsOneErrorAndEndsTheWatcher) {
    add_library_folder(make_folder("lib"));
    WatcherEnvironment environment{.timing = fast_timing(), .now = {},
                                   .create_file_watcher = [](fswatch::Callback, fswatch::Options) {
                                       return std::expected<std::unique_ptr<fswatch::FileWatcher>, std::string>(
                                           std::unexpected("too many watchers"));
                                   },
                                   .home = {}};
    run_library_watcher(app_, state_, status_, control_, environment, std::stop_token{});
    EXPECT_EQ(app_.events(), (std::vector<events::BackendEvent>{
                                 events::JobError{std::string(kWatcherJobId), std::nullopt, "too many watchers"}}));
}

}  // namespace
}  // namespace quistal::library_watcher
