// Runs one of our command-line tools as a child process, the way a user or a script would: its
// standard input from a file (or empty), its standard output and error captured in files of a
// scratch folder, waited for until it ends.
//
// Threads: the test thread.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace quistal::test_support {

struct ToolRun {
    int exit_code = -1;  // -1 when the tool could not be started or did not exit normally
    std::string out;
    std::string err;
};

// `arguments[0]` is the tool's path. The files "stdout" and "stderr" of `scratch` are replaced.
inline ToolRun run_tool(std::vector<std::string> arguments, const std::filesystem::path& scratch,
                        const std::optional<std::filesystem::path>& input = std::nullopt) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto out = scratch / "stdout";
    const auto err = scratch / "stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input ? input->c_str() : "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ToolRun result;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
    }
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto read = [](const std::filesystem::path& path) {
        std::ostringstream text;
        text << std::ifstream(path).rdbuf();
        return text.str();
    };
    result.out = read(out);
    result.err = read(err);
    return result;
}

}  // namespace quistal::test_support
