// The folder scanner: walks the root folders of the selected libraries and brings the catalogue
// in line with the image files found there. One `assets` row per image (kept across rescans and
// across moves inside the library, recognised by file name, extension, size and modification
// second), one current `asset_locations` row per file path, "scan_progress" events every 250
// files and once more at the end of each readable library, one error item per library for an
// unreadable root or for unreadable entries, and a status report per library for its scan job.
// No file is opened or hashed.
//
// The walk uses an explicit stack (no recursion), skips names beginning with "." and symbolic
// links (a root that is itself a link is followed), takes files with an accepted image extension
// in any letter case, and stops a library at 50,000 files. Each sub-folder is opened inside the
// descriptor of the folder it was listed in, never by its path, so that a folder swapped for a
// link while the scan runs cannot lead it outside the library. A file whose path is not valid UTF-8
// cannot be stored exactly (catalog/ids.h) and counts as a read error, as does a sub-folder whose
// name is not.
//
// Writes are grouped into deferred transactions of consecutive files, committed every 250 files,
// at the end of each library, before the scan waits on a pause and when a batch has been open for
// half a second, so that other connections never wait long for the catalogue and a crash loses
// at most one batch, which the next scan adds again.
//
// Threads: runs on a scan thread (never the main thread) with one catalogue connection of its
// own. It waits on `control` while the run is paused, before each library, directory and entry.
// `on_job_status` is called on the scan thread while the scanner holds no write transaction.
// `app` and `control` are borrowed for the call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/event_emitter.h"
#include "domain/library_records.h"
#include "domain/run_controls.h"

namespace quistal::scanner {

inline constexpr std::uint64_t kMaxFilesPerLibrary = 50'000;
inline constexpr std::uint64_t kProgressInterval = 250;

// Called with a library id, a status ("running", "completed" or "error") and an optional message.
using JobStatusCallback = std::function<void(std::string_view library_id, std::string_view status,
                                             const std::optional<std::string>& message)>;

// Scans every folder of `folders` whose `selected` flag is set, in list order, and answers the
// folders (unselected ones unchanged; scanned ones with their size label, status and discovered
// count) with the catalogue's summary under `priority_strategy`, its error count raised by the
// run's unreadable roots and read errors. A catalogue failure stops the run at once and answers
// its text; libraries finished before keep their changes.
[[nodiscard]] std::expected<models::IndexingRunState, std::string> scan_libraries_with_progress(
    const std::string& db_path, const std::vector<models::SourceFolder>& folders,
    std::string_view priority_strategy, events::EventEmitter& app,
    const indexing::IndexingControl& control, const JobStatusCallback& on_job_status);

}  // namespace quistal::scanner
