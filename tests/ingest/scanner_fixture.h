// Scanner tests run on a real catalogue and real folders in a temporary directory: helpers to
// make library folders and image files with chosen sizes and modification times, to register
// libraries, and to run a scan with a recording emitter and job-status callback.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "../catalog/catalog_fixture.h"
#include "../domain/recording_emitter.h"
#include "catalog/ids.h"
#include "catalog/scan_jobs.h"
#include "domain/run_controls.h"
#include "ingest/scanner.h"

namespace quistal::scanner::testing {

using db::testing::expect_ok;

// One call of the job-status callback.
struct StatusReport {
    std::string library_id;
    std::string status;
    std::optional<std::string> message;

    friend bool operator==(const StatusReport&, const StatusReport&) = default;
};

// Records the callback's calls; any thread.
class StatusRecorder {
public:
    JobStatusCallback callback() {
        return [this](std::string_view library_id, std::string_view status,
                      const std::optional<std::string>& message) {
            std::lock_guard lock(mutex_);
            reports_.push_back(StatusReport{std::string(library_id), std::string(status), message});
        };
    }
    std::vector<StatusReport> reports() const {
        std::lock_guard lock(mutex_);
        return reports_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<StatusReport> reports_;
};

// Writes a file of `size` bytes; sets its modification time when given (seconds since 1970,
// possibly negative).
inline void write_file(const std::filesystem::path& path, std::size_t size = 16,
                       std::optional<std::int64_t> modified_seconds = std::nullopt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    const std::string bytes(size, 'x');
    const bool written = size == 0 || ::write(fd, bytes.data(), size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + path.string());
    if (modified_seconds) {
        const timespec times[2] = {{.tv_sec = *modified_seconds, .tv_nsec = 0},
                                   {.tv_sec = *modified_seconds, .tv_nsec = 0}};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
            throw std::runtime_error("cannot set the time of " + path.string());
        }
    }
}

class ScannerTest : public db::testing::CatalogTest {
protected:
    // A folder for a library under the temporary directory, created empty.
    std::filesystem::path make_folder(const std::string& relative) {
        const std::filesystem::path path = folder_.path() / relative;
        std::filesystem::create_directories(path);
        return path;
    }

    // Registers a library on `root` with its scan job queued, as the scan command does, and
    // answers the folder as the command hands it to the scanner.
    models::SourceFolder add_library_folder(const std::filesystem::path& root,
                                            bool selected = true) {
        const std::string path = root.string();
        const std::string id = db::library_id(db::library_path_key(path));
        add_library(id, root.filename().string(), path);
        models::SourceFolder folder{
            .id = id,
            .name = root.filename().string(),
            .path = path,
            .sizeLabel = "Scanning",
            .selected = selected,
            .status = "indexing",
            .discovered = 7,
            .indexed = 3,
        };
        expect_ok(db::prepare_scan_jobs(sqlite_path(), {folder}));
        return folder;
    }

    std::expected<models::IndexingRunState, std::string> scan(
        const std::vector<models::SourceFolder>& folders,
        const std::string& priority_strategy = models::kDefaultPriorityStrategy) {
        return scan_libraries_with_progress(sqlite_path(), folders, priority_strategy, emitter_,
                                            control_, statuses_.callback());
    }

    models::IndexingRunState scan_ok(const std::vector<models::SourceFolder>& folders) {
        return expect_ok(scan(folders));
    }

    // (discovered, totalDiscovered, libraryId) of every progress event so far.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> progress() const {
        std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> seen;
        for (const auto& event : emitter_.events_of<events::ScanProgress>()) {
            seen.emplace_back(event.discovered, event.totalDiscovered, event.libraryId);
        }
        return seen;
    }

    std::int64_t current_locations(const std::string& library_id) {
        return integer_of(
            "SELECT COUNT(*) FROM asset_locations WHERE library_id = ?1 AND is_current = 1",
            {library_id});
    }

    // The asset id of the current location at `path`; none without one.
    std::optional<std::string> asset_at(const std::filesystem::path& path) {
        return text_of("SELECT asset_id FROM asset_locations WHERE path = ?1 AND is_current = 1",
                       {path.string()});
    }

    quistal::testing::RecordingEmitter emitter_;
    indexing::IndexingControl control_;
    StatusRecorder statuses_;
};

}  // namespace quistal::scanner::testing
