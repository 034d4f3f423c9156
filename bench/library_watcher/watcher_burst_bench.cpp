// Measures how long a burst of file events holds back the library watcher's rescan: a watched
// library with `locations` current locations in the catalogue (50,000 by default) gets `files`
// new files (10,000 by default) copied into it from a folder outside it, and the benchmark prints
// the time from the last file written to the start of the library's rescan (the first rescan that
// starts after the watcher recorded the burst's last event). The watcher runs with its real
// timing (quiet time 2 s, events waiting up to 300 ms), except that the periodic rescan is put
// off beyond the run. Also printed: the time of one library load at that catalogue
// size, how long the copy took, the watch-event rows recorded, and the resident memory idle
// before the copy, at its peak when the rescan starts, and idle again after the rescan.
//
// Usage: watcher_burst_bench [locations] [files] [folder]. Without a folder the run works in a
// fresh folder in the temporary folder, removed at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "catalog/initialize.h"
#include "catalog/libraries.h"
#include "catalog/sqlite.h"
#include "domain/app_state.h"
#include "domain/run_controls.h"
#include "ingest/library_watcher.h"
#include "watcher_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quistal;
using namespace std::chrono_literals;
using bench::Clock;
using bench::millis;

constexpr const char* kBenchmark = "watcher_burst_bench";

[[noreturn]] void fail(const std::string& message) { bench::bench_fail(kBenchmark, message); }

int count_argument(int argc, char** argv, int index, int fallback) {
    const int value = argc > index ? std::atoi(argv[index]) : fallback;
    if (value <= 0) fail("usage: watcher_burst_bench [locations] [files] [folder]");
    return value;
}

// `count` assets, each with one current location under `root` in the library, as a scan would
// have left them (the files themselves are not made: only the catalogue's size matters here).
void add_current_locations(const std::string& sqlite_path, const std::string& library_id, const fs::path& root,
                           int count) {
    auto connection = db::Connection::open(sqlite_path);
    if (!connection) fail(connection.error());
    const std::string script_head = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) ";
    auto assets = connection->execute(
        script_head +
            "INSERT INTO assets (id, file_name, extension, mime_type, file_size, partial_hash, first_seen_at, "
            "last_seen_at, status) SELECT 'bench-asset-' || i, 'old-' || i || '.jpg', 'jpg', 'image/jpeg', 4096, "
            "'4096:1700000000', datetime('now'), datetime('now'), 'discovered' FROM n",
        {count});
    if (!assets) fail(assets.error());
    auto locations = connection->execute(
        script_head +
            "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at) "
            "SELECT 'bench-location-' || i, 'bench-asset-' || i, ?2, ?3 || '/old/old-' || i || '.jpg', 1, "
            "datetime('now'), datetime('now') FROM n",
        {count, library_id, root.string()});
    if (!locations) fail(locations.error());
}

std::int64_t watch_event_rows(const std::string& sqlite_path) {
    auto connection = db::Connection::open(sqlite_path);
    if (!connection) fail(connection.error());
    auto statement = connection->prepare("SELECT COUNT(*) FROM library_watch_events");
    if (!statement) fail(statement.error());
    auto row = statement->step();
    if (!row || !*row) fail("cannot count the watch-event rows");
    auto rows = statement->integer(0);
    if (!rows) fail(rows.error());
    return *rows;
}

// `files` photo-sized files (64 KiB) in `folder`, to be copied into the library.
void make_source_files(const fs::path& folder, int files) {
    fs::create_directories(folder);
    const std::string content(64 * 1024, 'x');
    for (int i = 0; i < files; ++i) {
        std::ofstream(folder / ("new-" + std::to_string(i) + ".jpg"), std::ios::binary) << content;
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int locations = count_argument(argc, argv, 1, 50'000);
    const int files = count_argument(argc, argv, 2, 10'000);
    const bench::BenchFolder folder(kBenchmark, argc > 3 ? argv[3] : nullptr, "quistal-watcher-burst");
    const fs::path root = folder.path() / "library";
    const fs::path source = folder.path() / "source";
    fs::create_directories(root);

    auto status = db::initialize(folder.path() / "data");
    if (!status) fail(status.error());
    const models::SourceFolder library = bench::register_library(kBenchmark, status->sqlite_path, root);
    add_current_locations(status->sqlite_path, library.id, root, locations);
    const auto load_started = Clock::now();
    if (auto loaded = db::load_libraries(status->sqlite_path); !loaded) fail(loaded.error());
    const double load_ms = millis(Clock::now() - load_started);
    make_source_files(source, files);
    std::printf("setup: %d current locations in the watched library (one library load %.1f ms), %d files of "
                "64 KiB copied in; quiet time 2000 ms\n",
                locations, load_ms, files);

    bench::BenchHandle handle(kBenchmark);
    state::AppState state;
    indexing::IndexingControl control;
    library_watcher::WatcherEnvironment environment;
    environment.timing.first_periodic_rescan = 24h;
    std::jthread watcher([&](std::stop_token stop) {
        library_watcher::run_library_watcher(handle, state, *status, control, environment, stop);
    });
    // The first refresh watches the library at once.
    std::this_thread::sleep_for(3s);
    const long idle_before_kib = bench::resident_kib();

    const auto copy_started = Clock::now();
    const fs::path incoming = root / "incoming";
    fs::create_directories(incoming);
    for (int i = 0; i < files; ++i) {
        const std::string name = "new-" + std::to_string(i) + ".jpg";
        fs::copy_file(source / name, incoming / name);
    }
    const auto last_written = Clock::now();

    // The watcher has taken the whole burst once the watch-event rows stop growing (for 10 s). The
    // rescan that counts is the first to start after the last of them was recorded: one started
    // while events were still waiting missed some of the files.
    std::int64_t rows = watch_event_rows(status->sqlite_path);
    Clock::time_point rows_changed = Clock::now();
    std::size_t counted = 0;
    for (;;) {
        std::this_thread::sleep_for(50ms);
        if (const std::int64_t now_rows = watch_event_rows(status->sqlite_path); now_rows != rows) {
            rows = now_rows;
            rows_changed = Clock::now();
            continue;
        }
        const auto starts = handle.rescan_starts();
        const auto after = std::ranges::find_if(starts, [&](Clock::time_point start) { return start > rows_changed; });
        if (after != starts.end() && Clock::now() - rows_changed >= 10s) {
            counted = static_cast<std::size_t>(after - starts.begin());
            break;
        }
        if (Clock::now() - rows_changed > 10min) fail("no rescan within 10 min of the last watch-event row");
    }
    const auto rescan_started = handle.rescan_starts()[counted];

    std::printf("copy of %d files: %.0f ms\n", files, millis(last_written - copy_started));
    std::printf("last file written to rescan start: %.0f ms (goal: at most 4000 ms); %zu rescans started before "
                "it, while events were still waiting\n",
                millis(rescan_started - last_written), counted);
    std::printf("last file written to last watch-event row: about %.0f ms; watch-event rows: %lld\n",
                millis(rows_changed - last_written), static_cast<long long>(rows));
    const long peak_kib = handle.peak_at_rescan_kib(counted);

    while (control.is_running()) std::this_thread::sleep_for(20ms);
    watcher.request_stop();
    watcher.join();
    handle.join();
    std::printf("resident memory: idle before the copy %ld KiB, peak at the rescan start %ld KiB, idle after the "
                "rescan %ld KiB\n",
                idle_before_kib, peak_kib, bench::resident_kib());
    return 0;
}
