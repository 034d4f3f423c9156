// Measures the folder scanner against the floor of walking the same tree: a tree of small image
// files in nested folders is generated (contents are never read, so a few bytes each suffice),
// then `find` lists it with sizes and modification times, the scanner takes it into a fresh
// catalogue (first scan), and the scanner runs again over the unchanged tree (rescan). Each is
// reported in files per second, with the scanner's ratio to `find`.
//
// Usage: scanner_bench [files] [folder]   (defaults: 20000 files; a fresh folder in the
// temporary folder, removed at the end). `find` is started directly, without a shell.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "catalog/initialize.h"
#include "domain/event_emitter.h"
#include "domain/run_controls.h"
#include "ingest/scanner.h"
#include "../support/bench_library.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTopFolders = 20;
constexpr int kSubFolders = 10;
constexpr const char* kExtensions[] = {"jpg", "png", "JPG", "webp", "jpeg", "tif"};

class CountingEmitter final : public quistal::events::EventEmitter {
public:
    void emit(const quistal::events::BackendEvent&) noexcept override { ++events; }
    std::size_t events = 0;
};

[[noreturn]] void fail(const std::string& message) { quistal::bench::bench_fail("scanner_bench", message); }

// Spreads `count` files over kTopFolders x kSubFolders folders, with sizes from 1 to 4093 bytes
// so that fingerprints differ as those of real photographs do.
void generate_tree(const fs::path& root, int count) {
    for (int top = 0; top < kTopFolders; ++top) {
        for (int sub = 0; sub < kSubFolders; ++sub) {
            fs::create_directories(root / ("project-" + std::to_string(top)) / ("shoot-" + std::to_string(sub)));
        }
    }
    const std::string bytes(4096, 'x');
    for (int i = 0; i < count; ++i) {
        const int folder = i % (kTopFolders * kSubFolders);
        const fs::path path = root / ("project-" + std::to_string(folder / kSubFolders)) /
                              ("shoot-" + std::to_string(folder % kSubFolders)) /
                              ("image-" + std::to_string(i) + "." +
                               kExtensions[i % std::size(kExtensions)]);
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) fail("cannot create " + path.string());
        const std::size_t size = 1 + static_cast<std::size_t>(i * 7919) % 4093;
        if (::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) fail("cannot write " + path.string());
        ::close(fd);
    }
}

double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `find <root> -printf '%p %s %T@\n'` with its output read through a pipe; answers the
// number of lines it printed.
std::size_t run_find(const fs::path& root) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) fail("cannot create a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const std::string root_text = root.string();
    std::vector<std::string> args = {"find", root_text, "-printf", "%p %s %T@\\n"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "find", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) fail("cannot start find");

    std::size_t lines = 0;
    char buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        lines += static_cast<std::size_t>(std::count(buffer, buffer + got, '\n'));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("find failed");
    return lines;
}

double scan_seconds(const std::string& sqlite_path, const quistal::models::SourceFolder& folder,
                    std::uint64_t expected_files) {
    CountingEmitter emitter;
    quistal::indexing::IndexingControl control;
    std::expected<quistal::models::IndexingRunState, std::string> state;
    const double seconds = seconds_of([&] {
        state = quistal::scanner::scan_libraries_with_progress(
            sqlite_path, {folder}, quistal::models::kDefaultPriorityStrategy, emitter, control,
            [](std::string_view, std::string_view, const std::optional<std::string>&) {});
    });
    if (!state) fail(state.error());
    if (state->sourceFolders.at(0).discovered != expected_files) {
        fail("the scan took " + std::to_string(state->sourceFolders.at(0).discovered) + " files");
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int files = quistal::bench::file_count_argument("scanner_bench", argc, argv, 20'000);
    const quistal::bench::BenchFolder bench_folder("scanner_bench", argc > 2 ? argv[2] : nullptr,
                                                   "quistal-scanner-bench");
    const fs::path& base = bench_folder.path();
    const fs::path root = base / "library";
    const double generated = seconds_of([&] { generate_tree(root, files); });
    std::printf("generated %d files in %d folders in %.2f s\n", files,
                kTopFolders * kSubFolders + kTopFolders + 1, generated);

    // The floor: the best of three listings, the first of which also warms the cache.
    double find_seconds = 1e9;
    std::size_t listed = 0;
    for (int round = 0; round < 3; ++round) {
        find_seconds = std::min(find_seconds, seconds_of([&] { listed = run_find(root); }));
    }
    if (listed < static_cast<std::size_t>(files)) fail("find listed too few entries");

    auto status = quistal::db::initialize(base / "data");
    if (!status) fail(status.error());
    const quistal::models::SourceFolder folder =
        quistal::bench::register_library("scanner_bench", status->sqlite_path, root);
    const auto expected = static_cast<std::uint64_t>(files);
    const double first = scan_seconds(status->sqlite_path, folder, expected);
    const double rescan = scan_seconds(status->sqlite_path, folder, expected);

    const auto rate = [&](double seconds) { return files / seconds; };
    std::printf("%-28s %10s %14s %16s\n", "", "seconds", "files/s", "x slower than find");
    std::printf("%-28s %10.3f %14.0f %16s\n", "find -printf (floor)", find_seconds, rate(find_seconds), "1.0");
    std::printf("%-28s %10.3f %14.0f %16.1f\n", "first scan", first, rate(first), first / find_seconds);
    std::printf("%-28s %10.3f %14.0f %16.1f\n", "unchanged rescan", rescan, rate(rescan), rescan / find_seconds);

    return 0;
}
