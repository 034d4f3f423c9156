// A process whose run frees a wallpaper's worth of large blocks on a worker thread of its own,
// as a thumbnail worker does, and then waits until no run is active. It prints its resident
// memory in KiB before the run, while the blocks are held, and once the run has ended:
// "before in_use after".
//
// Usage: allocator_arena_probe one-arena|thread-arenas
//   one-arena: first in main, as every driver does (`use_one_allocator_arena`);
//   thread-arenas: glibc's own arena per thread, to show what the choice mends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../support/recording_app_handle.h"
#include "../support/resident_memory.h"
#include "domain/run_threads.h"

int main(int argc, char** argv) {
    using namespace quistal;
    using testing::resident_kib;
    if (argc != 2 || (std::strcmp(argv[1], "one-arena") != 0 && std::strcmp(argv[1], "thread-arenas") != 0)) {
        std::fputs("usage: allocator_arena_probe one-arena|thread-arenas\n", stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "one-arena") == 0) indexing::use_one_allocator_arena();

    constexpr std::size_t kMiB = 1 << 20;
    testing::RecordingAppHandle app;
    const std::int64_t before = resident_kib();
    std::int64_t in_use = 0;
    indexing::spawn_run_thread(
        app, "thumbnails", {},
        [&] {
            std::thread worker([&] {
                std::vector<char*> blocks;
                const auto touch = [&](std::size_t bytes) {
                    blocks.push_back(static_cast<char*>(std::malloc(bytes)));
                    // Every page written, through volatile so that the compiler keeps the block.
                    auto* const pages = static_cast<volatile char*>(blocks.back());
                    for (std::size_t at = 0; at < bytes; at += 4096) pages[at] = 1;
                };
                // A block below 32 MiB, mapped on its own and freed first: glibc then raises its
                // thresholds to that size, so the next blocks come from the arena's heap and its
                // free top is kept (a wallpaper decoded before smaller ones).
                touch(30 * kMiB);
                std::free(blocks.back());
                blocks.pop_back();
                touch(20 * kMiB);
                touch(20 * kMiB);
                in_use = resident_kib();
                for (char* block : blocks) std::free(block);
            });
            worker.join();
        },
        [](const std::string&) {});
    indexing::wait_for_idle_runs();
    const std::int64_t after = resident_kib();
    std::printf("%lld %lld %lld\n", static_cast<long long>(before), static_cast<long long>(in_use),
                static_cast<long long>(after));
    indexing::stop_runs_for_exit(indexing::kExitStopTimeout);
    return 0;
}
