// The library watcher's test fixture: real folders, the real inotify watcher, a real catalogue
// and real scan and thumbnail threads, with the watcher's timing shortened (quiet time 300 ms
// instead of 2 s, refresh every 600 ms instead of 15 s) and a clock the test can hold.
//
// That a library was NOT rescanned is shown against a sentinel library changed afterwards: the
// watcher handles events in order and rescans the library that became due first, so once the
// sentinel's rescan has run, a rescan of the earlier library would have run before it.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "../support/large_tree.h"
#include "../support/recording_app_handle.h"
#include "../support/small_watch_limit.h"
#include "../support/thread_gate.h"
#include "catalog/libraries.h"
#include "ingest/library_watcher.h"
#include "scanner_fixture.h"

namespace quistal::library_watcher::watcher_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using db::testing::expect_ok;
using scanner::testing::write_file;

constexpr auto kQuiet = 300ms;

inline WatcherTiming fast_timing() {
    return WatcherTiming{.receive_timeout = 20ms,
                         .quiet_time = kQuiet,
                         .refresh_interval = 600ms,
                         .first_periodic_rescan = 1h,
                         .periodic_rescan_interval = 1h};
}

// A file watcher whose results pass `gate` first: while it is held, the file watcher's thread
// stops at its next result and the system's queue fills up. Metadata events are dropped, since a
// test uses them only to fill the queue.
inline CreateFileWatcher behind(test_support::ThreadGate& gate) {
    return [&gate](fswatch::Callback callback, fswatch::Options options) {
        return fswatch::FileWatcher::create(
            [&gate, callback = std::move(callback)](fswatch::Result result) {
                gate.pass();
                if (!result || result->kind != fswatch::EventKind::metadata) callback(std::move(result));
            },
            std::move(options));
    };
}

// A file watcher whose system refuses every watch, as at the watch limit, while `at_limit` holds.
inline CreateFileWatcher at_watch_limit_while(std::shared_ptr<std::atomic<bool>> at_limit) {
    return [at_limit](fswatch::Callback callback, fswatch::Options options) {
        options.add_watch = [at_limit](int fd, const char* path, std::uint32_t mask) {
            if (*at_limit) {
                errno = ENOSPC;
                return -1;
            }
            return ::inotify_add_watch(fd, path, mask);
        };
        return fswatch::FileWatcher::create(std::move(callback), std::move(options));
    };
}

// A file watcher whose system has the small watch limit `limit`.
inline CreateFileWatcher under(std::shared_ptr<test_support::SmallWatchLimit> limit) {
    return [limit](fswatch::Callback callback, fswatch::Options options) {
        options.add_watch = test_support::SmallWatchLimit::add_watch(limit);
        return fswatch::FileWatcher::create(std::move(callback), std::move(options));
    };
}

// The watcher's clock: it runs with the real one until held; while held it stands still and moves
// only when the test advances it; released, it runs on from where it stood. Holding it makes what
// a test shows about the quiet time independent of how slowly a loaded machine runs the test.
class TestClock {
public:
    TimePoint now() const {
        const std::lock_guard lock(mutex_);
        return held_ ? *held_ : Clock::now() + offset_;
    }
    void hold() {
        const std::lock_guard lock(mutex_);
        held_ = Clock::now() + offset_;
    }
    void advance(Clock::duration by) {
        const std::lock_guard lock(mutex_);
        *held_ += by;
    }
    void release() {
        const std::lock_guard lock(mutex_);
        offset_ = *held_ - Clock::now();
        held_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<TimePoint> held_;
    Clock::duration offset_{};
};

// Passes everything on to `target`, and at each end a rescan thread reports (its
// "scan_completed" or its "job_error") notes whether the scan gate was open again.
class RescanEndObserver final : public app::AppHandle {
public:
    RescanEndObserver(quistal::testing::RecordingAppHandle& target, const indexing::IndexingControl& control)
        : target_(target), control_(control) {}

    void emit(const events::BackendEvent& event) noexcept override {
        if (on_rescan_thread() && (std::holds_alternative<events::ScanCompleted>(event) ||
                                   std::holds_alternative<events::JobError>(event))) {
            const bool open = !control_.is_running();
            const std::lock_guard lock(mutex_);
            gate_open_.push_back(open);
        }
        target_.emit(event);
    }
    void spawn_thread(std::string_view name, std::function<void()> work) noexcept override {
        target_.spawn_thread(name, [rescan = name == "library-rescan", work = std::move(work)] {
            on_rescan_thread() = rescan;
            work();
        });
    }

    std::vector<bool> gate_open_at_each_end() const {
        const std::lock_guard lock(mutex_);
        return gate_open_;
    }

private:
    static bool& on_rescan_thread() {
        thread_local bool rescan = false;
        return rescan;
    }

    quistal::testing::RecordingAppHandle& target_;
    indexing::IndexingControl control_;
    mutable std::mutex mutex_;
    std::vector<bool> gate_open_;
};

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

    void start(WatcherTiming timing = fast_timing(), CreateFileWatcher create = {}) {
        start(WatcherEnvironment{.timing = timing, .now = [this] { return clock_.now(); },
                                 .create_file_watcher = std::move(create),
                                 .home = [] { return std::optional<fs::path>(); }, .load_libraries = {}, .scan = {}});
    }

    void start(WatcherTiming timing, ScanLibraries scan) {
        start(WatcherEnvironment{.timing = timing, .now = [this] { return clock_.now(); }, .create_file_watcher = {},
                                 .home = [] { return std::optional<fs::path>(); }, .load_libraries = {},
                                 .scan = std::move(scan)});
    }

    // `app`: what the watcher reports to and starts threads through; none: `app_`.
    void start(WatcherEnvironment environment, app::AppHandle* app = nullptr) {
        thread_ = std::jthread([this, environment, app](std::stop_token stop) {
            run_library_watcher(app != nullptr ? *app : app_, state_, status_, control_, environment, stop);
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
    void start_watching(const std::vector<models::SourceFolder>& libraries, WatcherTiming timing = fast_timing(),
                        CreateFileWatcher create = {}) {
        for (const auto& library : libraries) exec("UPDATE libraries SET status = 'missing' WHERE id = ?1", {library.id});
        start(timing, std::move(create));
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

    // A library whose root "lib" is a link to the folder "first"; "second" is there to point it at.
    struct LinkedLibrary {
        fs::path first, second, link;
        models::SourceFolder library;
    };
    LinkedLibrary add_linked_library() {
        LinkedLibrary made{.first = make_folder("first"), .second = make_folder("second"),
                           .link = folder_.path() / "lib", .library = {}};
        fs::create_directory_symlink(made.first, made.link);
        made.library = add_library_folder(made.link);
        return made;
    }

    std::size_t job_errors() const { return app_.events_of<events::JobError>().size(); }
    std::vector<std::string> job_error_texts() const {
        std::vector<std::string> texts;
        for (const auto& error : app_.events_of<events::JobError>()) texts.push_back(error.error);
        return texts;
    }

    bool has_watch_row(const fs::path& path, std::string_view kind) {
        return integer_of("SELECT COUNT(*) FROM library_watch_events WHERE path = ?1 AND event_kind = ?2",
                          {path.string(), std::string(kind)}) > 0;
    }

    testing::RecordingAppHandle app_;
    state::AppState state_;
    TestClock clock_;
    RescanEndObserver end_observer_{app_, control_};
    // Outlive the watcher, which the tear-down stops.
    test_support::ThreadGate gate_;
    std::optional<test_support::LargeTree> large_tree_;
    std::jthread thread_;
};

}  // namespace quistal::library_watcher::watcher_testing
