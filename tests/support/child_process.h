// Runs a program of the build as a child process for a test (no shell: the arguments go to the
// program as they are) and collects its exit code and both output streams.
//
// Threads: the test thread; blocks until the child has closed both streams and been reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

extern char** environ;

namespace quistal::testing {

struct ChildRun {
    int exit_code = -1;  // -1: not started, or ended by a signal
    std::string out;
    std::string err;
};

// Reads a child's standard output and standard error into `out` and `err` until it has closed
// both, or has written nothing for `quiet_ms` (-1: no limit).
inline void drain_output(int out_fd, int err_fd, std::string& out, std::string& err, int quiet_ms) {
    std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    int open_streams = 2;
    while (open_streams > 0 && ::poll(fds.data(), fds.size(), quiet_ms) > 0) {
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
}

// `argv[0]` is the program's path. Gives up reading after `quiet_ms` without output. Standard
// input is the file at `input_path` when one is given, else the test's own.
inline ChildRun run_child(const std::vector<std::string>& argv_texts, int quiet_ms = 120'000,
                          const char* input_path = nullptr) {
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    if (input_path != nullptr) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input_path, O_RDONLY, 0);
    std::vector<std::string> storage = argv_texts;
    std::vector<char*> argv;
    for (std::string& argument : storage) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ChildRun run;
    if (spawned == 0) {
        drain_output(out_pipe[0], err_pipe[0], run.out, run.err, quiet_ms);
        int status = 0;
        if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    }
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return run;
}

}  // namespace quistal::testing
