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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "catalog/initialize.h"
#include "domain/app_state.h"
#include "domain/run_controls.h"
#include "ingest/library_watcher.h"
#include "platform/fswatch/fswatch.h"
#include "watcher_bench_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quistal;
using bench::Clock;
using bench::millis;
using bench::resident_kib;

[[noreturn]] void fail(const std::string& message) { bench::bench_fail("watcher_bench", message); }

// Spreads `count` folders over 100 top folders.
void generate_tree(const fs::path& root, int count) {
    constexpr int kTop = 100;
    for (int i = 0; i < count; ++i) {
        fs::create_directories(root / ("project-" + std::to_string(i % kTop)) / ("shoot-" + std::to_string(i / kTop)));
    }
}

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
    bench::register_library("watcher_bench", status->sqlite_path, tree);

    bench::BenchHandle handle("watcher_bench");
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
