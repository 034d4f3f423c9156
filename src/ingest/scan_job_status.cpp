/*
 * Maps a status word to one update of the scan job row, choosing which time stamps are set and
 * whether the message is kept. A failed update ends here as an event; nothing is returned, so the
 * scan goes on either way.
 */
#include "ingest/scan_job_status.h"

#include "catalog/ids.h"
#include "catalog/scan_jobs.h"

namespace quistal::scanner {

void report_scan_job_status(const std::string& sqlite_path, events::EventEmitter& app,
                            std::string_view library_id, std::string_view status,
                            const std::optional<std::string>& message) {
    std::expected<void, std::string> written;
    if (status == "running") {
        // The message is dropped here and for "completed", even when the caller passed one.
        written = db::update_scan_job_status(sqlite_path, library_id, "running", std::nullopt,
                                             /*mark_started=*/true, /*mark_finished=*/false);
    } else if (status == "completed") {
        written = db::update_scan_job_status(sqlite_path, library_id, "completed", std::nullopt,
                                             /*mark_started=*/false, /*mark_finished=*/true);
    } else if (status == "error") {
        written = db::update_scan_job_status(sqlite_path, library_id, "error", message,
                                             /*mark_started=*/false, /*mark_finished=*/true);
    } else {
        // An unlisted status is written without checking it, and neither time stamp is touched.
        written = db::update_scan_job_status(sqlite_path, library_id, status, message,
                                             /*mark_started=*/false, /*mark_finished=*/false);
    }
    // The event carries the failure of this write, not `message`.
    if (!written) {
        app.emit(events::JobError{
            .jobId = db::scan_job_id(library_id),
            .assetId = std::nullopt,
            .error = written.error(),
        });
    }
}

}  // namespace quistal::scanner
