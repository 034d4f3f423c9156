#include "domain/run_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../catalog/catalog_fixture.h"
#include "../support/child_process.h"
#include "../support/recording_app_handle.h"
#include "../support/resident_memory.h"
#include "../support/thread_nice.h"
#include "catalog/sqlite.h"
#include "platform/threads/thread_priority.h"

namespace quistal::indexing {
namespace {

using quistal::testing::RecordingAppHandle;

TEST(RunThreadsTest, WhateverARunThrowsIsReportedOnItsThreadAndTheProcessGoesOn) {
    RecordingAppHandle app;
    std::mutex mutex;
    std::vector<std::string> reported;
    const auto report = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        reported.push_back(text);
    };
    spawn_run_thread(app, "throws", {}, [] { throw std::runtime_error("disk on fire"); }, report);
    spawn_run_thread(app, "throws-int", {}, [] { throw 7; }, report);
    spawn_run_thread(
        app, "report-throws", {}, [] { throw std::logic_error("first"); },
        [](const std::string&) { throw std::runtime_error("second"); });
    spawn_run_thread(app, "fine", {}, [] {}, report);
    wait_for_idle_runs();

    EXPECT_EQ(active_run_threads(), 0U);
    std::sort(reported.begin(), reported.end());
    EXPECT_EQ(reported, (std::vector<std::string>{"disk on fire", "unknown error"}));
    EXPECT_EQ(app.thread_names(), (std::vector<std::string>{"throws", "throws-int", "report-throws", "fine"}));
}

TEST(RunThreadsTest, ARunAndTheThreadsItStartsYieldTheCoresWhileTheThreadsOfTheWindowKeepTheirPriority) {
    using test_support::nice_of_calling_thread;
    RecordingAppHandle app;
    const int starter = nice_of_calling_thread();
    ASSERT_LT(starter, threads::background_nice()) << "the test itself runs lowered";
    int run = -1;
    int worker = -1;
    int helper = -1;
    int normal = -1;
    spawn_run_thread(
        app, "lowered", {},
        [&] {
            run = nice_of_calling_thread();
            // As a thumbnail pass starts its workers and an embedding run its helpers.
            std::thread([&] { worker = nice_of_calling_thread(); }).join();
            helper = std::async(std::launch::async, [] { return nice_of_calling_thread(); }).get();
            // As a model session started by a run starts the workers that searches use too.
            threads::start_normal_priority_thread([&] { normal = nice_of_calling_thread(); }).join();
        },
        [](const std::string&) {});
    wait_for_idle_runs();

    EXPECT_EQ(run, threads::background_nice());
    EXPECT_EQ(worker, threads::background_nice());
    EXPECT_EQ(helper, threads::background_nice());
    EXPECT_EQ(normal, starter);
    // The thread that started the run (a command's, the window's) is untouched, and so is one it
    // starts afterwards (a search's scoring threads).
    EXPECT_EQ(nice_of_calling_thread(), starter);
    int after = -1;
    std::thread([&] { after = nice_of_calling_thread(); }).join();
    EXPECT_EQ(after, starter);
}

using quistal::testing::resident_kib;

TEST(RunThreadsTest, TheMemoryRunsFreedIsGivenBackOnceTheLastRunHasEnded) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory its own way";
#endif
    constexpr std::size_t kBlock = 64 * 1024;  // below the allocator's mmap threshold
    constexpr int kBlocks = 1024;              // 64 MiB
    RecordingAppHandle app;
    const std::int64_t before = resident_kib();
    std::int64_t freed_but_held = 0;
    char* pin = nullptr;
    spawn_run_thread(
        app, "decodes", {},
        [&] {
            // As a decoding run leaves its arena: large blocks freed below one that stays, so the
            // allocator cannot give them back by shrinking the top of its heap.
            std::vector<char*> blocks;
            for (int i = 0; i < kBlocks; ++i) {
                blocks.push_back(static_cast<char*>(std::malloc(kBlock)));
                std::memset(blocks.back(), 1, kBlock);
            }
            pin = static_cast<char*>(std::malloc(64));
            for (char* block : blocks) std::free(block);
            freed_but_held = resident_kib() - before;
        },
        [](const std::string&) {});
    wait_for_idle_runs();
    const std::int64_t after = resident_kib() - before;
    std::free(pin);
    EXPECT_GT(freed_but_held, 48 * 1024) << "the fixture no longer keeps freed memory";
    EXPECT_LT(after, 16 * 1024);
}

TEST(RunThreadsTest, WithOneArenaTheLargeBlocksARunsWorkerFreedAreGivenBackOnceTheRunEnds) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory its own way";
#endif
    // In a process of its own, since the choice holds only for arenas not made yet.
    struct Resident {
        long long before = 0, in_use = 0, after = 0;
    };
    const auto probe = [](const char* mode) {
        const quistal::testing::ChildRun run = quistal::testing::run_child({QUISTAL_ALLOCATOR_ARENA_PROBE, mode});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        Resident kib;
        EXPECT_EQ(std::sscanf(run.out.c_str(), "%lld %lld %lld", &kib.before, &kib.in_use, &kib.after), 3) << run.out;
        return kib;
    };
    const Resident thread_arenas = probe("thread-arenas");
    const Resident one_arena = probe("one-arena");
    // What the choice mends: a worker's arena keeps its free top, trimmed or not.
    EXPECT_GT(thread_arenas.in_use - thread_arenas.before, 36 * 1024) << "the fixture no longer holds its blocks";
    EXPECT_GT(thread_arenas.after - thread_arenas.before, 36 * 1024) << "thread arenas give back on their own now";
    EXPECT_GT(one_arena.in_use - one_arena.before, 36 * 1024) << "the fixture no longer holds its blocks";
    EXPECT_LT(one_arena.after - one_arena.before, 8 * 1024);
}

TEST(RunThreadsTest, StoppingForExitCancelsEmbeddingRunsAndPausesScans) {
    RecordingAppHandle app;
    const indexing::EmbeddingControl embedding;
    const indexing::IndexingControl scan;
    const auto embedding_run = embedding.begin_run();
    const auto scan_run = scan.begin_run();
    std::atomic<bool> embedding_stopped = false;
    std::mutex mutex;
    std::condition_variable parked_changed;
    bool parked = false;

    spawn_run_thread(
        app, "embed", RunStopper{.embedding = embedding},
        [&] {
            while (!embedding.wait_if_paused_or_cancelled(embedding_run.run_id)) std::this_thread::yield();
            embedding_stopped = true;
            embedding.finish_run(embedding_run.run_id);
        },
        [](const std::string&) {});
    spawn_run_thread(
        app, "scan", RunStopper{.scan = scan},
        [&] {
            // The scanner's checkpoint: waits once the run is paused.
            while (scan.is_running()) {
                scan.wait_if_paused([&] {
                    std::lock_guard lock(mutex);
                    parked = true;
                    parked_changed.notify_all();
                });
            }
        },
        [](const std::string&) {});

    EXPECT_TRUE(stop_runs_for_exit(std::chrono::seconds(30)));
    EXPECT_TRUE(embedding_stopped);
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(parked_changed.wait_for(lock, std::chrono::seconds(30), [&] { return parked; }));
    }
    EXPECT_EQ(active_run_threads(), 1U);  // the scan, held at its checkpoint
    scan.finish_run(scan_run.run_id);
    wait_for_idle_runs();
}

// Stopping for exit lasts: a run started afterwards (beginning it cleared its control's pause)
// starts stopped, a scan held at its first checkpoint and an embedding run cancelled.
TEST(RunThreadsTest, RunsStartedAfterStoppingForExitStartStopped) {
    RecordingAppHandle app;
    EXPECT_TRUE(stop_runs_for_exit(std::chrono::seconds(30)));
    const indexing::EmbeddingControl embedding;
    const indexing::IndexingControl scan;
    const auto embedding_run = embedding.begin_run();
    const auto scan_run = scan.begin_run();
    std::atomic<bool> embedding_stopped = false;
    std::atomic<bool> scan_parked = false;

    spawn_run_thread(
        app, "embed", RunStopper{.embedding = embedding},
        [&] {
            embedding_stopped = embedding.wait_if_paused_or_cancelled(embedding_run.run_id);
            embedding.finish_run(embedding_run.run_id);
        },
        [](const std::string&) {});
    spawn_run_thread(
        app, "scan", RunStopper{.scan = scan}, [&] { scan.wait_if_paused([&] { scan_parked = true; }); },
        [](const std::string&) {});

    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !scan_parked && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(scan_parked);
    scan.finish_run(scan_run.run_id);
    wait_for_idle_runs();
    EXPECT_TRUE(embedding_stopped);
}

TEST(RunThreadsTest, ProcessExitingWithActiveRunsStopsThemCleanly) {
    db::testing::TempFolder folder;
    const quistal::testing::ChildRun run = quistal::testing::run_child({QUISTAL_RUN_EXIT_PROBE, folder.path().string()});

    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Nothing went wrong on the way out (a sanitizer build reports faults here).
    EXPECT_EQ(run.err.find("ERROR"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
    EXPECT_NE(run.out.find("exiting with 2 runs"), std::string::npos) << run.out;
    // The embedding run was cancelled by the exit and reported its end before the process went.
    EXPECT_NE(run.out.find(R"({"type":"embedding_completed","summary":)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(R"("status":"cancelled")"), std::string::npos) << run.out;
    const std::size_t completed_at = run.out.find(R"("completed":)", run.out.find("embedding_completed"));
    ASSERT_NE(completed_at, std::string::npos);
    const std::int64_t completed = std::stoll(run.out.substr(completed_at + 12));

    // The catalogue the process left is whole.
    auto connection = db::testing::expect_ok(db::Connection::open((folder.path() / "data" / db::kCatalogFileName).string()));
    auto check = db::testing::expect_ok(connection.prepare("PRAGMA integrity_check"));
    ASSERT_TRUE(db::testing::expect_ok(check.step()));
    EXPECT_EQ(db::testing::expect_ok(check.text(0)), "ok");
    // Vectors finished before the cancel were written, not dropped.
    auto ready = db::testing::expect_ok(connection.prepare("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"));
    ASSERT_TRUE(db::testing::expect_ok(ready.step()));
    EXPECT_EQ(db::testing::expect_ok(ready.integer(0)), completed);
    EXPECT_GT(completed, 0);
}

}  // namespace
}  // namespace quistal::indexing
