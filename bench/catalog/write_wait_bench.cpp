// Measures how long other catalogue writers wait while a scan writes its batches: a tree of
// small files is generated and scanned into a fresh catalogue, and for the whole scan three
// writers on threads of their own write back to back, as the application's overlapping work
// does: single statements (the embedding run's job updates, the watcher's event rows), a
// thumbnail pass's batch of 50 result rows in one transaction, and a relocation of a small
// library. Each write is timed from its call to its answer; the report gives, per writer, the
// writes, the failures, the median and the longest wait, next to the scan's own batch time.
//
// Usage: write_wait_bench [files] [folder]   (defaults: 40000 files; a fresh folder in the
// temporary folder, removed at the end).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/initialize.h"
#include "catalog/libraries.h"
#include "catalog/sqlite.h"
#include "catalog/thumbnail_jobs.h"
#include "domain/event_emitter.h"
#include "domain/run_controls.h"
#include "ingest/scanner.h"
#include "../support/bench_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFolders = 200;
constexpr int kSmallLibraryFiles = 50;

class CountingEmitter final : public quistal::events::EventEmitter {
public:
    void emit(const quistal::events::BackendEvent&) noexcept override { ++events; }
    std::atomic<std::size_t> events = 0;
};

[[noreturn]] void fail(const std::string& message) { quistal::bench::bench_fail("write_wait_bench", message); }

void write_files(const fs::path& root, int count, int folders) {
    for (int folder = 0; folder < folders; ++folder) fs::create_directories(root / std::to_string(folder));
    const std::string bytes(512, 'x');
    for (int i = 0; i < count; ++i) {
        const fs::path path = root / std::to_string(i % folders) / ("image-" + std::to_string(i) + ".jpg");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) fail("cannot create " + path.string());
        const std::size_t size = 1 + static_cast<std::size_t>(i * 7919) % 511;
        if (::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) fail("cannot write " + path.string());
        ::close(fd);
    }
}

quistal::models::SourceFolder register_library(const std::string& sqlite_path, const fs::path& root) {
    return quistal::bench::register_library("write_wait_bench", sqlite_path, root);
}

std::expected<quistal::models::IndexingRunState, std::string> scan(const std::string& sqlite_path,
                                                                   const quistal::models::SourceFolder& folder,
                                                                   quistal::events::EventEmitter& emitter) {
    quistal::indexing::IndexingControl control;
    return quistal::scanner::scan_libraries_with_progress(
        sqlite_path, {folder}, quistal::models::kDefaultPriorityStrategy, emitter, control,
        [](std::string_view, std::string_view, const std::optional<std::string>&) {});
}

std::vector<std::string> asset_ids_of(const std::string& sqlite_path, const std::string& library_id) {
    auto connection = quistal::db::Connection::open(sqlite_path);
    if (!connection) fail(connection.error());
    auto statement = connection->prepare("SELECT asset_id FROM asset_locations WHERE library_id = ?1");
    if (!statement) fail(statement.error());
    if (auto bound = statement->bind_all({library_id}); !bound) fail(bound.error());
    auto ids = quistal::db::read_rows(*statement, [](quistal::db::Statement& row) { return row.text(0); });
    if (!ids) fail(ids.error());
    return *ids;
}

// One writer's timed writes.
struct Waits {
    explicit Waits(std::string writer) : name(std::move(writer)) {}
    std::string name;
    std::vector<double> milliseconds;
    std::size_t failures = 0;
    std::string first_failure;
};

// Calls `write` back to back until `stop`, timing each call.
void write_until(const std::atomic<bool>& stop, Waits& waits,
                 const std::function<std::expected<void, std::string>()>& write) {
    while (!stop) {
        const auto start = Clock::now();
        auto written = write();
        waits.milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!written) {
            if (waits.failures++ == 0) waits.first_failure = written.error();
        }
    }
}

void report(Waits& waits) {
    std::ranges::sort(waits.milliseconds);
    const auto& ms = waits.milliseconds;
    if (ms.empty()) {
        std::printf("%-26s %8s\n", waits.name.c_str(), "no writes");
        return;
    }
    std::printf("%-26s %8zu %9zu %11.1f %11.1f %11.1f\n", waits.name.c_str(), ms.size(), waits.failures,
                ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back());
    if (waits.failures > 0) std::printf("%-26s first failure: %s\n", "", waits.first_failure.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int files = quistal::bench::file_count_argument("write_wait_bench", argc, argv, 40'000);
    const quistal::bench::BenchFolder folder("write_wait_bench", argc > 2 ? argv[2] : nullptr,
                                             "quistal-write-wait-bench");
    const fs::path& base = folder.path();

    auto status = quistal::db::initialize(base / "data");
    if (!status) fail(status.error());
    const std::string sqlite_path = status->sqlite_path;

    // A small library catalogued first: its assets take the thumbnail batches, and it is the one
    // relocated back and forth between two names of its folder.
    const fs::path small = base / "small";
    write_files(small, kSmallLibraryFiles, 1);
    const fs::path small_alias = base / "small-alias";
    fs::create_directory_symlink(small, small_alias);
    const auto small_folder = register_library(sqlite_path, small);
    CountingEmitter quiet;
    if (auto scanned = scan(sqlite_path, small_folder, quiet); !scanned) fail(scanned.error());
    const std::vector<std::string> small_assets = asset_ids_of(sqlite_path, small_folder.id);

    const fs::path big = base / "library";
    write_files(big, files, kFolders);
    const auto big_folder = register_library(sqlite_path, big);

    std::atomic<bool> stop = false;
    Waits single("single statement");
    Waits batch("batch of 50 rows");
    Waits relocation("relocation");
    int writes = 0;
    std::thread single_writer([&] {
        write_until(stop, single, [&] {
            return quistal::db::record_library_watch_event(sqlite_path, small_folder.id,
                                                            "event-" + std::to_string(writes++ % 100),
                                                            "modified", "pending");
        });
    });
    std::thread batch_writer([&] {
        std::vector<quistal::db::ThumbnailErrorUpdate> errors;
        for (const std::string& id : small_assets) errors.push_back({id, "not an image"});
        write_until(stop, batch, [&] { return quistal::db::mark_thumbnail_results(sqlite_path, {}, errors); });
    });
    bool to_alias = true;
    std::thread relocating([&] {
        write_until(stop, relocation, [&] {
            to_alias = !to_alias;
            return quistal::db::relocate_library(sqlite_path, small_folder.id, to_alias ? small_alias : small);
        });
    });

    CountingEmitter progress;
    const auto scan_start = Clock::now();
    auto scanned = scan(sqlite_path, big_folder, progress);
    const double scan_seconds = std::chrono::duration<double>(Clock::now() - scan_start).count();
    stop = true;
    single_writer.join();
    batch_writer.join();
    relocating.join();
    if (!scanned) fail(scanned.error());

    const std::size_t batches = progress.events;
    std::printf("scanned %d files in %.2f s: %zu progress events, about %.1f ms per 250-file batch\n", files,
                scan_seconds, batches, batches > 0 ? scan_seconds * 1000.0 / static_cast<double>(batches) : 0.0);
    std::printf("%-26s %8s %9s %11s %11s %11s\n", "writer", "writes", "failures", "median ms", "p99 ms",
                "longest ms");
    report(single);
    report(batch);
    report(relocation);
    return 0;
}
