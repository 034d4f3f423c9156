// The watcher thread: the channel from the file watcher, the loop with its refresh, periodic
// rescan and due check, and the handling of the file-system events that arrived meanwhile.
#include "ingest/library_watcher.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <variant>

#include "catalog/ids.h"
#include "catalog/libraries.h"
#include "ingest/path_components.h"
#include "ingest/relocation.h"

namespace quistal::library_watcher {
namespace {

namespace fs = std::filesystem;

// An unbounded channel from the file watcher's thread to the watcher thread. Closed by the
// receiver when it ends; a result sent after that is dropped.
class ResultChannel {
public:
    struct Timeout {};
    struct Closed {};
    using Received = std::variant<std::vector<fswatch::Result>, Timeout, Closed>;

    void send(fswatch::Result result) {
        {
            const std::lock_guard lock(mutex_);
            if (closed_) return;
            queue_.push_back(std::move(result));
        }
        arrived_.notify_one();
    }

    // Waits up to `timeout` for a result, then takes every result waiting, in the order sent.
    Received receive_all(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        if (!arrived_.wait_for(lock, timeout, [&] { return closed_ || !queue_.empty(); })) return Timeout{};
        if (queue_.empty()) return Closed{};
        std::vector<fswatch::Result> results(std::make_move_iterator(queue_.begin()),
                                             std::make_move_iterator(queue_.end()));
        queue_.clear();
        return results;
    }

    void close() {
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            queue_.clear();
        }
        arrived_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<fswatch::Result> queue_;
    bool closed_ = false;
};

// Marks pending at `now` every library whose root holds a path of one of `events`, with a watch
// event row for each such path and library in event order: one load of the libraries (nothing is
// done when it fails) and one transaction for the rows (their failure is ignored).
void take_events(const std::string& sqlite_path, const LoadLibraries& load_libraries,
                 const std::vector<fswatch::Event>& events, PendingLibraries& pending, TimePoint now) {
    auto libraries = load_libraries(sqlite_path);
    if (!libraries) return;
    std::vector<db::LibraryWatchEvent> rows;
    for (const fswatch::Event& event : events) {
        const std::string kind(fswatch::describe(event.kind));
        for (const fs::path& path : event.paths) {
            const std::string path_text = db::path_text_lossy(path);
            for (const models::SourceFolder& library : *libraries) {
                if (!lies_within(path, fs::path(library.path))) continue;
                rows.push_back(db::LibraryWatchEvent{library.id, path_text, kind, std::string(kPendingStatus)});
                pending.insert_or_assign(library.id, now);
            }
        }
    }
    [[maybe_unused]] auto recorded = db::record_library_watch_events(sqlite_path, rows);
}

}  // namespace

void run_library_watcher(app::AppHandle& app, state::AppState& state, const models::DatabaseStatus& database_status,
                         const indexing::IndexingControl& control, const WatcherEnvironment& environment,
                         std::stop_token stop) {
    const WatcherTiming& timing = environment.timing;
    const auto now = [&] { return environment.now ? environment.now() : Clock::now(); };
    const auto home = [&] { return environment.home ? environment.home() : home_folder(); };
    const LoadLibraries load_libraries = environment.load_libraries ? environment.load_libraries : db::load_libraries;
    const std::string& sqlite_path = database_status.sqlite_path;

    auto channel = std::make_shared<ResultChannel>();
    fswatch::Callback callback = [channel](fswatch::Result result) { channel->send(std::move(result)); };
    fswatch::Options options{.excluded_folders = {fs::path(database_status.app_data_dir)}, .add_watch = {}};
    auto created = environment.create_file_watcher
                       ? environment.create_file_watcher(std::move(callback), std::move(options))
                       : fswatch::FileWatcher::create(std::move(callback), std::move(options));
    if (!created) {
        emit_watcher_error(app, created.error());
        return;
    }
    fswatch::FileWatcher& watcher = **created;

    WatchedRoots watched;
    PendingLibraries pending;
    TimePoint next_refresh = now();
    TimePoint next_periodic_rescan = next_refresh + timing.first_periodic_rescan;

    while (!stop.stop_requested()) {
        if (now() >= next_refresh) {
            const RefreshOutcome outcome = refresh_watches(sqlite_path, watcher, watched, home());
            for (const std::string& id : outcome.rescan_ids) pending.insert_or_assign(id, now());
            if (outcome.changed) emit_indexing_state_snapshot(app, state, database_status);
            for (const std::string& error : outcome.watch_errors) emit_watcher_error(app, error);
            next_refresh = now() + timing.refresh_interval;
        }
        if (now() >= next_periodic_rescan) {
            queue_periodic_rescan(sqlite_path, pending, now());
            next_periodic_rescan = now() + timing.periodic_rescan_interval;
        }

        // Everything that arrived is taken at once: a burst of thousands of events costs one
        // library load and one transaction instead of one of each per event.
        auto received = channel->receive_all(timing.receive_timeout);
        if (std::holds_alternative<ResultChannel::Closed>(received)) break;
        if (auto* results = std::get_if<std::vector<fswatch::Result>>(&received)) {
            std::vector<fswatch::Event> events;
            bool only_pathless_events = true;
            for (fswatch::Result& result : *results) {
                if (!result) {
                    emit_watcher_error(app, result.error());
                    only_pathless_events = false;
                } else if (!result->paths.empty()) {
                    events.push_back(std::move(*result));
                    only_pathless_events = false;
                }
            }
            if (only_pathless_events) continue;
            if (!events.empty()) take_events(sqlite_path, load_libraries, events, pending, now());
        }

        const TimePoint checked = now();
        std::vector<std::string> due;
        for (const auto& [id, triggered] : pending) {
            if (checked - triggered >= timing.quiet_time) due.push_back(id);
        }
        for (const std::string& id : due) {
            pending.erase(id);
            if (!run_library_resync(app, state, database_status, control, id, environment.scan)) {
                pending.insert_or_assign(id, now());
            }
        }
    }
    channel->close();
}

void spawn_library_watcher(app::AppHandle& app, state::AppState& state, const models::DatabaseStatus& database_status,
                           const indexing::IndexingControl& control, WatcherEnvironment environment) {
    app.spawn_thread("library-watch", [&app, &state, database_status, control, environment = std::move(environment)] {
        run_library_watcher(app, state, database_status, control, environment, std::stop_token{});
    });
}

}  // namespace quistal::library_watcher
