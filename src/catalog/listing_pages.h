// The plain listing read page after page, as the page reloads it: the first rows, then pages at
// growing offsets, each asked as a command of its own.
//
// A page at an offset steps over every listed row before it, so a reload deep in a long listing
// stepped over the same rows again and again (105,000 rows for 10,000 read back), and every call
// read the catalogue's pages from the file anew on a connection of its own. Pages are read on one
// connection kept for the catalogue instead, whose page cache outlives the call, and which notes
// where the last page ended: a page asked at that very offset, while nothing has been committed
// to the catalogue since (SQLite's data_version), starts right after the last row answered and
// costs about the rows it answers. Anything else (another offset, a commit meanwhile, the file
// replaced) reads at the offset as before, so the answer is always the offset's.
//
// The kept connection is the process's: its drivers close it on an orderly exit, once the
// commands have finished and the runs were stopped, so that the last connection on the file to
// close checkpoints the write-ahead log into the catalogue file and removes the `-wal` and `-shm`
// files. Left open, it would keep the newest commits in the log, and a copy of the catalogue file
// alone would miss them.
//
// Any thread. One caller at a time uses the kept connection; a caller that finds it in use, or
// closed, reads on a connection of its own rather than wait.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "domain/library_records.h"

namespace quistal::db {

// The listed rows [offset, offset + limit) of the catalogue at `sqlite_path`, newest first, each
// an `Asset` of a plain listing; `limit` and `offset` as load_assets has clamped them.
[[nodiscard]] std::expected<std::vector<models::Asset>, std::string> load_listing_page(
    const std::string& sqlite_path, std::uint64_t limit, std::uint64_t offset);

// Closes the kept connection for the rest of the process; a page being read on it is waited for.
// Every later page is read on a connection of its own, closed before the call returns, so none
// is left open after this. For the process's orderly exit, once the commands have finished and
// the runs were stopped.
void close_kept_listing_connection();

// The statement a page read on from a row runs (for checks of its query plan): (?1, ?2, ?3) the
// row's first_seen_at, asset id and location id, ?4 the limit. A page at an offset runs
// `asset_listing_sql` (listings.h).
[[nodiscard]] std::string listing_page_after_row_sql();

}  // namespace quistal::db
