// The bookkeeping a scan does around each library, on the scanner's own connection: begin and
// finalize a rescan, and record the library-level problems the scan meets.
//
// A rescan keeps the library's images listed while it runs. `begin_library_rescan` notes which
// locations of the library are current; the scanner confirms each file it finds by setting its
// location current again (its location upsert), which also takes it off that note; and
// `finalize_library_rescan` marks the locations that were not confirmed as no longer current.
// (Clearing every current flag up front instead would make the library's images vanish from
// listings, searches and counts for as long as the scan runs, paused scans included, and leave
// them hidden after a scan that fails half-way.) The note lives in a temporary table with a
// temporary trigger, both private to the connection: other connections, and the catalogue file,
// never see them, and a connection dropped before `finalize_library_rescan` changes nothing.
//
// Threads: the scan thread, on the one connection it keeps for a run.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"

namespace quistal::db {

inline constexpr std::string_view kScanStage = "scan";

// Starts tracking which current locations of the library the scan confirms, and resolves the
// library's open scan problems (the scan records them again if they persist). No transaction: a
// failure leaves the statements before it applied.
[[nodiscard]] std::expected<void, std::string> begin_library_rescan(Connection& connection,
                                                                    std::string_view library_id);

// Marks the library's locations that the scan did not confirm as not current, then marks
// "missing" every asset with a location in the library and no current location anywhere (unless
// it is "deleted" or "removed"); answers how many assets it marked. One transaction.
[[nodiscard]] std::expected<std::uint64_t, std::string> finalize_library_rescan(
    Connection& connection, std::string_view library_id);

// Records a library-level scan problem as an open error item; the same library, path and kind
// keep one row, which is reopened, takes the new message and counts one more attempt.
[[nodiscard]] std::expected<void, std::string> upsert_error_item(Connection& connection,
                                                                 std::string_view library_id,
                                                                 std::string_view path,
                                                                 std::string_view error_kind,
                                                                 std::string_view message);

}  // namespace quistal::db
