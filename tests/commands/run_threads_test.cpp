#include "commands/run_threads.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "../catalog/catalog_fixture.h"
#include "../support/recording_app_handle.h"
#include "catalog/sqlite.h"

extern char** environ;

namespace quistal::commands {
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

struct ProcessRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

ProcessRun run_process(const std::vector<std::string>& arguments) {
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    std::vector<std::string> argv_storage = arguments;
    std::vector<char*> argv;
    for (std::string& argument : argv_storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ProcessRun run;
    if (spawned == 0) {
        std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
        std::array<std::string*, 2> sinks{&run.out, &run.err};
        int open_streams = 2;
        while (open_streams > 0 && ::poll(fds.data(), fds.size(), 120'000) > 0) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].fd < 0 || fds[i].revents == 0) continue;
                char buffer[4096];
                const ssize_t read = ::read(fds[i].fd, buffer, sizeof buffer);
                if (read > 0) {
                    sinks[i]->append(buffer, static_cast<std::size_t>(read));
                } else {
                    fds[i].fd = -1;
                    --open_streams;
                }
            }
        }
        int status = 0;
        if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
}

TEST(RunThreadsTest, ProcessExitingWithActiveRunsStopsThemCleanly) {
    db::testing::TempFolder folder;
    const ProcessRun run = run_process({QUISTAL_RUN_EXIT_PROBE, folder.path().string()});

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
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
}  // namespace quistal::commands
