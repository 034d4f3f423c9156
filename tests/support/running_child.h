// A program of the build running as a child process beside the test, for tests of two processes
// at once: the test writes to its standard input, reads its standard output line by line, and
// collects its exit code and standard error when it ends. No shell: the arguments go to the
// program as they are.
//
// Threads: the test thread. A child still running when the object goes is killed and reaped,
// so a failing test never leaves one behind.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"

namespace quistal::testing {

class RunningChild {
public:
    // `argv[0]` is the program's path; `started()` tells whether it runs.
    explicit RunningChild(const std::vector<std::string>& argv_texts) {
        std::array<int, 2> in_pipe{};
        std::array<int, 2> out_pipe{};
        std::array<int, 2> err_pipe{};
        if (::pipe2(in_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(out_pipe.data(), O_CLOEXEC) != 0 ||
            ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        std::vector<std::string> storage = argv_texts;
        std::vector<char*> argv;
        for (std::string& argument : storage) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        input_ = in_pipe[1];
        output_ = out_pipe[0];
        errors_ = err_pipe[0];
    }

    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;

    ~RunningChild() {
        if (pid_ > 0 && !exit_code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        for (const int fd : {input_, output_, errors_}) {
            if (fd >= 0) ::close(fd);
        }
    }

    [[nodiscard]] bool started() const { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const { return pid_; }

    // Writes `line` and a line break to the child's standard input.
    bool write_line(const std::string& line) {
        const std::string text = line + "\n";
        return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Ends the child's standard input.
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // The next line of standard output, without its line break; none when the child closed its
    // output or wrote nothing for `patience`.
    std::optional<std::string> read_line(std::chrono::milliseconds patience = std::chrono::seconds(60)) {
        while (true) {
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            pollfd ready{output_, POLLIN, 0};
            if (output_ < 0 || ::poll(&ready, 1, static_cast<int>(patience.count())) <= 0) return std::nullopt;
            char buffer[4096];
            const ssize_t count = ::read(output_, buffer, sizeof buffer);
            if (count <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // Waits for the child to end (standard input is closed first) and answers its exit code, -1
    // when a signal ended it. Standard error is collected meanwhile.
    int wait() {
        close_input();
        if (exit_code_) return *exit_code_;
        if (pid_ <= 0) return -1;
        // Both streams are drained, so that a child with much left to say never blocks on a full pipe.
        drain_output(output_, errors_, pending_, errors_text_, -1);
        int status = 0;
        exit_code_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *exit_code_;
    }

    // The exit code once the child has ended (-1 when a signal ended it); none while it runs.
    // Never blocks.
    std::optional<int> poll_exit() {
        if (exit_code_ || pid_ <= 0) return exit_code_;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_code_;
    }

    // What the child wrote to standard output and nobody read yet, complete once `wait` has answered.
    [[nodiscard]] const std::string& unread_output() const { return pending_; }

    // What the child wrote to standard error, complete once `wait` has answered.
    [[nodiscard]] const std::string& errors() const { return errors_text_; }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int errors_ = -1;
    std::string pending_;
    std::string errors_text_;
    std::optional<int> exit_code_;
};

}  // namespace quistal::testing
