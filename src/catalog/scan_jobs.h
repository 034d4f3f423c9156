// Scan jobs: one `index_jobs` row per library ("scan-" + library id, type "scan_library"),
// queued when a scan is prepared, moved through running to completed or error as the scan
// reports, and requeued at start-up when a previous process left it running.
//
// Each operation opens its own connection and closes it before it answers; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/library_records.h"

namespace quistal::db {

// Queues the scan job of every selected folder, in one transaction. A job's priority is the
// folder's 0-based position in `folders`, counting unselected folders too. Preparing an existing
// job requeues it (even while it runs), clearing its error, start and finish times.
[[nodiscard]] std::expected<void, std::string> prepare_scan_jobs(
    const std::string& sqlite_path, const std::vector<models::SourceFolder>& folders);

// Sets the status and error of the library's scan job. `mark_started` stamps the start time only
// when it is not set yet (the first start is kept); `mark_finished` stamps the finish time. A job
// that does not exist is neither created nor reported.
[[nodiscard]] std::expected<void, std::string> update_scan_job_status(
    const std::string& sqlite_path, std::string_view library_id, std::string_view status,
    const std::optional<std::string>& error, bool mark_started, bool mark_finished);

// Requeues every running scan job (start time cleared); answers how many.
[[nodiscard]] std::expected<std::uint64_t, std::string> recover_interrupted_scan_jobs(
    const std::string& sqlite_path);

}  // namespace quistal::db
