// Turns the scanner's per-library status reports into the library's scan job row, and reports a
// job row that cannot be written as a "job_error" event instead of stopping the scan.
//
// Called on the scan thread; it opens a catalogue connection of its own per call, so the caller
// must not hold a write transaction on the catalogue while calling it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "domain/event_emitter.h"

namespace quistal::scanner {

// "running": status "running" without error, stamping the first start time. "completed": status
// "completed" without error, stamping the finish time. "error": status "error" with `message` as
// the error, stamping the finish time. Any other status is stored as given, with `message`,
// stamping nothing. When the write fails, `app` gets a "job_error" with the job id "scan-" +
// library id, no asset id and the failure text.
void report_scan_job_status(const std::string& sqlite_path, events::EventEmitter& app,
                            std::string_view library_id, std::string_view status,
                            const std::optional<std::string>& message);

}  // namespace quistal::scanner
