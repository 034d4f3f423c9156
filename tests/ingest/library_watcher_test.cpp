// The library watcher: events, quiet time, rescans and their failures, relocation and the data
// folder (the fixture says how "not rescanned" is shown).
#include "ingest/library_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "catalog/ids.h"
#include "catalog/libraries.h"
#include "library_watcher_fixture.h"

namespace quistal::library_watcher {
namespace {

using namespace watcher_testing;

TEST_F(LibraryWatcherTest, BurstOfSavesGivesOneRescanAfterTheQuietTime) {
    const auto library = add_library_folder(make_folder("lib"));
    const auto sentinel = add_library_folder(make_folder("sentinel"));
    start_watching({library, sentinel});

    // Three saves, each taken while the clock stands still and followed by two thirds of the
    // quiet time: a quiet time counted from the first save would have ended before the third.
    clock_.hold();
    const fs::path folder = make_folder("lib/new");
    ASSERT_TRUE(eventually([&] { return has_watch_row(folder, "created"); }));  // and so watched
    for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) {
        write_file(folder / name);
        ASSERT_TRUE(eventually([&] { return has_watch_row(folder / name, "modified"); })) << name;
        if (std::string_view(name) != "c.jpg") clock_.advance(kQuiet * 2 / 3);
    }
    const auto released = Clock::now();
    clock_.release();
    ASSERT_TRUE(wait_for_rescans(library.id, 2));
    EXPECT_GE(Clock::now() - released, kQuiet);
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

// A burst that is already waiting when the watcher first looks: it is sent through the file
// watcher's callback as the watcher is created, before the loop starts.
TEST_F(LibraryWatcherTest, BurstOfEventsIsMatchedWithOneLoadOfTheLibrariesAndRecordsEveryRow) {
    const auto outer = add_library_folder(make_folder("x/lib"));
    const auto inner = add_library_folder(make_folder("x/lib/inner"));
    const auto sibling = add_library_folder(make_folder("x/lib2"));
    const fs::path in_inner = fs::path(inner.path) / "a.jpg";
    const fs::path in_outer = fs::path(outer.path) / "old.jpg";
    const fs::path in_sibling = fs::path(sibling.path) / "new.jpg";

    using fswatch::EventKind;
    std::vector<fswatch::Result> burst = {
        fswatch::Event{EventKind::created, {in_inner}},
        fswatch::Event{EventKind::modified, {in_inner}},
        fswatch::Event{EventKind::renamed, {in_outer, in_sibling}},
        fswatch::Event{EventKind::created, {}},
        std::unexpected("events were lost"),
        fswatch::Event{EventKind::created, {folder_.path() / "x/lib20/outside.jpg"}},
        fswatch::Event{EventKind::created, {in_inner}},  // a repeat keeps its one row
    };
    // (library, path, kind) of every row, as handling the events one at a time records them.
    std::vector<std::tuple<std::string, std::string, std::string>> expected = {
        {outer.id, in_inner.string(), "created"}, {inner.id, in_inner.string(), "created"},
        {outer.id, in_inner.string(), "modified"}, {inner.id, in_inner.string(), "modified"},
        {outer.id, in_outer.string(), "renamed"}, {sibling.id, in_sibling.string(), "renamed"},
    };
    // Two events per file copied in: created, then written and closed.
    for (int i = 0; i < 500; ++i) {
        const fs::path copied = fs::path(sibling.path) / "copied" / ("photo-" + std::to_string(i) + ".jpg");
        for (const EventKind kind : {EventKind::created, EventKind::modified}) {
            burst.push_back(fswatch::Event{kind, {copied}});
            expected.emplace_back(sibling.id, copied.string(), fswatch::describe(kind));
        }
    }

    // Shared with the watcher, which the tear-down stops after this body's locals are gone.
    const auto loads = std::make_shared<std::atomic<int>>(0);
    start(WatcherEnvironment{
        .timing = fast_timing(), .now = {},
        .create_file_watcher = [&](fswatch::Callback callback, fswatch::Options options) {
            auto created = fswatch::FileWatcher::create(callback, std::move(options));
            for (const fswatch::Result& result : burst) callback(result);
            return created;
        },
        .home = [] { return std::optional<fs::path>(); },
        .load_libraries = [loads](const std::string& path) {
            ++*loads;
            return db::load_libraries(path);
        }});

    for (const auto& library : {outer, inner, sibling}) ASSERT_TRUE(wait_for_rescans(library.id, 1)) << library.path;
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_EQ(*loads, 1);

    std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> rows;
    auto statement = expect_ok(db().prepare(
        "SELECT id, library_id, path, event_kind, status FROM library_watch_events "
        "WHERE processed_at IS NULL AND error IS NULL ORDER BY id"));
    while (expect_ok(statement.step())) {
        rows.emplace_back(expect_ok(statement.text(0)), expect_ok(statement.text(1)), expect_ok(statement.text(2)),
                          expect_ok(statement.text(3)), expect_ok(statement.text(4)));
    }
    std::vector<std::tuple<std::string, std::string, std::string, std::string, std::string>> wanted;
    for (const auto& [library_id, path, kind] : expected) {
        wanted.emplace_back(db::watch_id(library_id, path, kind), library_id, path, kind, "pending");
    }
    std::ranges::sort(wanted);
    EXPECT_EQ(rows, wanted);
    EXPECT_EQ(app_.events_of<events::JobError>(),
              (std::vector<events::JobError>{{std::string(kWatcherJobId), std::nullopt, "events were lost"}}));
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
    // Shared with the watcher, which the tear-down stops after this body's locals are gone.
    const auto scans = std::make_shared<std::atomic<int>>(0);
    start(fast_timing(),
          [scans](const std::string& sqlite_path, const std::vector<models::SourceFolder>& folders,
                  std::string_view priority_strategy, events::EventEmitter& app,
                  const indexing::IndexingControl& control, const scanner::JobStatusCallback& on_job_status)
              -> std::expected<models::IndexingRunState, std::string> {
        if (++*scans == 1) throw std::runtime_error("scanner ran out of memory");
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

// A page that answers a rescan's end by starting a scan must find no scan running: the rescan
// opens the gate before it reports its end, after a scan and after a failed one.
TEST_F(LibraryWatcherTest, RescanOpensTheScanGateBeforeReportingItsEnd) {
    const auto library = add_library_folder(make_folder("lib"));
    write_file(fs::path(library.path) / "photo.jpg");
    // Made active again by the first refresh, so rescanned at once.
    exec("UPDATE libraries SET status = 'missing' WHERE id = ?1", {library.id});
    const auto scans = std::make_shared<std::atomic<int>>(0);
    start(WatcherEnvironment{
              .timing = fast_timing(), .now = [this] { return clock_.now(); }, .create_file_watcher = {},
              .home = [] { return std::optional<fs::path>(); }, .load_libraries = {},
              .scan = [scans](const std::string& sqlite_path, const std::vector<models::SourceFolder>& folders,
                              std::string_view priority_strategy, events::EventEmitter& app,
                              const indexing::IndexingControl& control, const scanner::JobStatusCallback& on_job_status)
                  -> std::expected<models::IndexingRunState, std::string> {
                  if (++*scans == 2) return std::unexpected(std::string("the disk went away"));
                  return scanner::scan_libraries_with_progress(sqlite_path, folders, priority_strategy, app, control,
                                                               on_job_status);
              }},
          &end_observer_);
    ASSERT_TRUE(wait_for_rescans(library.id, 1));
    ASSERT_TRUE(app_.wait_for_threads());

    write_file(fs::path(library.path) / "second.jpg");
    ASSERT_TRUE(app_.recorder().wait_until([](const auto& events) {
        return std::ranges::any_of(events, [](const events::BackendEvent& event) {
            return std::holds_alternative<events::JobError>(event);
        });
    }));
    stop();
    EXPECT_EQ(end_observer_.gate_open_at_each_end(), (std::vector<bool>{true, true}));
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
    const auto [first, second, link, library] = add_linked_library();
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
    // The watcher's time moves only as the test sets it. The clock is the fixture's: the watcher
    // reads it until the tear-down stops it, after this body's locals are gone.
    clock_.hold();
    const TimePoint started = clock_.now();
    const auto set_clock = [&](std::int64_t ms) {
        clock_.advance(started + std::chrono::milliseconds(ms) - clock_.now());
        std::this_thread::sleep_for(700ms);  // a few turns of the loop at the new time
    };
    start(WatcherEnvironment{.timing = {}, .now = [this] { return clock_.now(); }, .create_file_watcher = {},
                             .home = [] { return std::optional<fs::path>(); }, .load_libraries = {}, .scan = {}});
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

TEST_F(LibraryWatcherTest, FileWatcherThatCannotBeCreatedSendsOneErrorAndEndsTheWatcher) {
    add_library_folder(make_folder("lib"));
    WatcherEnvironment environment{.timing = fast_timing(), .now = {},
                                   .create_file_watcher = [](fswatch::Callback, fswatch::Options) {
                                       return std::expected<std::unique_ptr<fswatch::FileWatcher>, std::string>(
                                           std::unexpected("too many watchers"));
                                   },
                                   .home = {}, .load_libraries = {}};
    run_library_watcher(app_, state_, status_, control_, environment, std::stop_token{});
    EXPECT_EQ(app_.events(), (std::vector<events::BackendEvent>{
                                 events::JobError{std::string(kWatcherJobId), std::nullopt, "too many watchers"}}));
}

}  // namespace
}  // namespace quistal::library_watcher
