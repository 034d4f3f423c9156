// Whole-library operations of the catalogue: the folder list the page shows, pointing a
// library at a moved folder, the watcher's active and missing transitions, the watcher's event
// log and the sample of current files that the relocation search compares against.
//
// Each operation opens its own connection on the catalogue file and closes it before it answers,
// so any thread may call it; SQLite's busy timeout serialises writers.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/library_records.h"

namespace quistal::db {

// One current file of a library, for the relocation search: its stored absolute path and, when
// known, the asset's file fingerprint.
struct LibraryRelocationSample {
  std::string path;
  std::optional<std::string> partial_hash;

  friend bool operator==(const LibraryRelocationSample&, const LibraryRelocationSample&) = default;
};

// The status the page shows for a library, from the library's stored status and its scan job's
// status (empty without a job). A running job shows as "queued": "indexing" is set in memory by
// the scan commands only.
[[nodiscard]] std::string_view folder_status(std::string_view library_status,
                                             std::string_view scan_job_status);

// Active and missing libraries, most recently updated first, then by name; each with the number
// of distinct assets at current locations and how many of them have a ready embedding of any
// profile.
[[nodiscard]] std::expected<std::vector<models::SourceFolder>, std::string> load_libraries(
    const std::string& sqlite_path);

// Points the library at `new_root`: renames it after the new folder, makes it active and moves
// every current location under the old root (compared by whole path components) under the new
// one, in one transaction. The library keeps its id. Answers "library not found" for an unknown
// id and "new folder is not readable" when `new_root` is not an existing directory; a new root
// whose path is not valid UTF-8 is refused, since the catalogue could not store its exact text.
[[nodiscard]] std::expected<void, std::string> relocate_library(
    const std::string& sqlite_path, std::string_view library_id,
    const std::filesystem::path& new_root);

// "missing" -> "active"; answers whether the library changed.
[[nodiscard]] std::expected<bool, std::string> mark_library_active(
    const std::string& sqlite_path, std::string_view library_id);
// Any status but "missing" and "removed" -> "missing"; answers whether the library changed.
[[nodiscard]] std::expected<bool, std::string> mark_library_missing(
    const std::string& sqlite_path, std::string_view library_id);

// Records a file-system or periodic-rescan event; repeated events of one kind on one path keep
// one row stamped with the latest time.
[[nodiscard]] std::expected<void, std::string> record_library_watch_event(
    const std::string& sqlite_path, std::string_view library_id, std::string_view path,
    std::string_view event_kind, std::string_view status);

// One event for `record_library_watch_events`.
struct LibraryWatchEvent {
  std::string library_id;
  std::string path;
  std::string event_kind;
  std::string status;

  friend bool operator==(const LibraryWatchEvent&, const LibraryWatchEvent&) = default;
};

// Records the events in order, in one transaction, each as `record_library_watch_event` would.
// An event whose row cannot be written (an unknown library) is left out and the others are still
// recorded; the answer is then the first such failure.
[[nodiscard]] std::expected<void, std::string> record_library_watch_events(
    const std::string& sqlite_path, const std::vector<LibraryWatchEvent>& events);

// Up to `wanted` (clamped to 1..64; a value beyond the signed 64-bit range means 32) current
// files of live assets of the library, most recently seen first.
[[nodiscard]] std::expected<std::vector<LibraryRelocationSample>, std::string>
load_library_relocation_samples(const std::string& sqlite_path, std::string_view library_id,
                                std::uint64_t wanted);

}  // namespace quistal::db
