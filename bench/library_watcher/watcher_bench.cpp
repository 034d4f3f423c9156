// Measures the library watcher on a large tree: a tree of folders is generated (20,000 by
// default), then
//   1. the file watcher registers it: time to watch the whole tree, and the process's resident
//      memory before and after (the kernel's own memory for the watches is not counted there);
//   2. the library watcher, with its real timing, watches the tree as a library: the time from a
//      file save to the start of its rescan, over several saves (the quiet time of 2 s is most
//      of it, by design).
//
// Usage: watcher_bench [folders] [saves]   (defaults: 20000 folders, 5 saves). The tree lives in
// a fresh folder in the temporary folder, removed at the end. Needs that many free watches
// under fs.inotify.max_user_watches.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "catalog/ids.h"
#include "catalog/initialize.h"
#include "catalog/sqlite.h"
#include "domain/app_handle.h"
#include "domain/app_state.h"
#include "domain/run_controls.h"
#include "ingest/library_watcher.h"
#include "platform/fswatch/fswatch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace quistal;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "watcher_bench: %s\n", message.c_str());
    std::exit(1);
}

// Spreads `count` folders over 100 top folders.
void generate_tree(const fs::path& root, int count) {
    constexpr int kTop = 100;
    for (int i = 0; i < count; ++i) {
        fs::create_directories(root / ("project-" + std::to_string(i % kTop)) / ("shoot-" + std::to_string(i / kTop)));
    }
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

double millis(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Runs spawned threads for real and notes when each rescan thread starts.
class BenchHandle final : public app::AppHandle {
public:
    ~BenchHandle() override { join(); }

    void emit(const events::BackendEvent&) noexcept override {}

    void spawn_thread(std::string_view name, std::function<void()> work) noexcept override {
        std::lock_guard lock(mutex_);
        if (name == "library-rescan") {
            rescan_starts_.push_back(Clock::now());
            changed_.notify_all();
        }
        threads_.emplace_back(std::move(work));
    }

    // The start time of rescan number `index` (0-based), waiting for it up to a minute.
    Clock::time_point rescan_start(std::size_t index) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::minutes(1), [&] { return rescan_starts_.size() > index; })) {
            fail("no rescan started within a minute of a save");
        }
        return rescan_starts_[index];
    }

    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads = std::move(threads_);
            threads_.clear();
        }
        for (auto& thread : threads) thread.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> rescan_starts_;
    std::vector<std::thread> threads_;
};

void measure_registration(const fs::path& tree, int folders) {
    auto watcher = fswatch::FileWatcher::create([](fswatch::Result) {});
    if (!watcher) fail(watcher.error());
    const long before = resident_kib();
    const auto started = Clock::now();
    if (auto watched = (*watcher)->watch(tree); !watched) fail(watched.error());
    const auto took = Clock::now() - started;
    const long after = resident_kib();
    std::printf("register %d folders: %.1f ms, resident memory +%ld KiB (%.0f bytes per folder)\n", folders,
                millis(took), after - before, 1024.0 * static_cast<double>(after - before) / folders);
}

void measure_save_to_rescan(const fs::path& data, const fs::path& tree, int saves) {
    auto status = db::initialize(data);
    if (!status) fail(status.error());
    const std::string path = tree.string();
    const std::string id = db::library_id(db::library_path_key(path));
    {
        auto connection = db::Connection::open(status->sqlite_path);
        if (!connection) fail(connection.error());
        auto added = connection->execute(
            "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
            "VALUES (?1, 'tree', ?2, 'active', datetime('now'), datetime('now'))",
            {id, path});
        if (!added) fail(added.error());
    }

    BenchHandle handle;
    state::AppState state;
    indexing::IndexingControl control;
    std::jthread watcher([&](std::stop_token stop) {
        library_watcher::run_library_watcher(handle, state, *status, control, {}, stop);
    });
    // The first refresh watches the tree at once; give it time to finish registering.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::vector<double> latencies;
    for (int i = 0; i < saves; ++i) {
        const auto saved = Clock::now();
        std::ofstream(tree / "project-7" / ("save-" + std::to_string(i) + ".jpg")) << "x";
        latencies.push_back(millis(handle.rescan_start(static_cast<std::size_t>(i)) - saved));
        while (control.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    watcher.request_stop();
    watcher.join();
    handle.join();

    std::ranges::sort(latencies);
    std::printf("save to rescan start over %d saves: min %.0f ms, median %.0f ms, max %.0f ms\n", saves,
                latencies.front(), latencies[latencies.size() / 2], latencies.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int folders = argc > 1 ? std::atoi(argv[1]) : 20'000;
    const int saves = argc > 2 ? std::atoi(argv[2]) : 5;
    if (folders <= 0 || saves <= 0) fail("usage: watcher_bench [folders] [saves]");

    std::string pattern = (fs::temp_directory_path() / "quistal-watcher-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    const fs::path base = pattern;
    const fs::path tree = base / "tree";
    generate_tree(tree, folders);

    measure_registration(tree, folders);
    measure_save_to_rescan(base / "data", tree, saves);

    std::error_code ignored;
    fs::remove_all(base, ignored);
    return 0;
}
