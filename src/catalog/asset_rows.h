// Shared by the listing and history queries: the columns that make an `Asset` and the
// conditions under which an asset is listed. Internal to the catalogue.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "domain/library_records.h"

namespace quistal::db::asset_rows {

// Selects, in this order, columns 0..4: asset id, file name, extension, location path, ready
// thumbnail path.
inline constexpr std::string_view kColumns =
    "a.id, a.file_name, a.extension, al.path, t.thumb_path";

// Joined to assets `a`: their current locations `al` in active libraries `l` and their ready
// thumbnail `t` when there is one, keeping listed assets only. Callers add their own conditions
// after "WHERE ... AND". The listing's own form below must keep listing the same rows.
inline constexpr std::string_view kListedJoins =
    " JOIN asset_locations al ON al.asset_id = a.id AND al.is_current = 1 "
    "JOIN libraries l ON l.id = al.library_id AND l.status = 'active' "
    "LEFT JOIN thumbnails t ON t.asset_id = a.id AND t.status = 'ready' "
    "WHERE a.status NOT IN ('deleted', 'missing', 'removed')";

// The same rows in the listing's own form. A page is read at an offset, so every row before it
// is stepped over again on each call; this form walks the listing indexes (catalog/schema.h) in
// the listing's order, with no sort:
// - CROSS JOIN keeps the assets the outer loop. The catalogue has no statistics and the limit is
//   a parameter, so the planner would otherwise start from the locations and sort every row.
// - The thumbnail is a subquery of the result columns, which SQLite reads only for the rows it
//   answers, not for those the offset skips (an asset has at most one thumbnail row, so it
//   answers what the left join does).
inline constexpr std::string_view kListingColumns =
    "a.id, a.file_name, a.extension, al.path, "
    "(SELECT t.thumb_path FROM thumbnails t WHERE t.asset_id = a.id AND t.status = 'ready')";
// After those, the row's place in the listing's order, from which a page can be read on.
inline constexpr std::string_view kListingPlaceColumns = ", a.first_seen_at, al.id";
inline constexpr std::string_view kListingFrom =
    " FROM assets a CROSS JOIN asset_locations al ON al.asset_id = a.id AND al.is_current = 1 "
    "CROSS JOIN libraries l ON l.id = al.library_id AND l.status = 'active' "
    "WHERE a.status NOT IN ('deleted', 'missing', 'removed')";

// Newest first: the assets catalogued most recently (`first_seen_at`), then a key that makes the
// order total, so that paging by offset neither repeats nor skips a row. Not `last_seen_at`:
// every scan stamps each file it sees with the second it saw it, so a rescan that changed nothing
// would reorder the listing (a library rescanned jumps ahead, and a scan lasting several seconds
// splits its files anew) and move other images under the cards the user is looking at.
// `a.rowid` decides nothing (asset ids are unique), but it tells SQLite that each step of the
// assets' index is one asset, so that the locations' index, read in id order, completes the
// order instead of a sort of each asset's locations.
inline constexpr std::string_view kListingOrder =
    "a.first_seen_at DESC, a.id ASC, a.rowid ASC, al.id ASC";

// " FROM assets a" with the listed-asset joins and conditions.
[[nodiscard]] inline std::string listed_from() {
  return " FROM assets a" + std::string(kListedJoins);
}

// The `Asset` of columns 0..4 of the current row.
[[nodiscard]] std::expected<models::Asset, std::string> read_asset(const Statement& row,
                                                                   float match_score,
                                                                   std::string_view profile_id);

}  // namespace quistal::db::asset_rows
