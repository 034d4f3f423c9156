// Thumbnail bookkeeping: the work list of the thumbnail pass (listed images without any
// thumbnail row) and the batch writer of its results.
//
// An asset has at most one thumbnail row: "ready" with its file, or "error" with the failure
// ("ignored" is set by the error-list commands). Any row, whatever its status, keeps the asset
// off the work list until the row is deleted, so a failed preview is not retried on its own.
//
// Each operation opens its own connection on the catalogue file and closes it before it answers;
// any thread (the thumbnail pass calls them from its collector thread).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quistal::db {

// One image to render: the asset and one of its current locations.
struct ThumbnailCandidate {
  std::string asset_id;
  std::string path;

  friend bool operator==(const ThumbnailCandidate&, const ThumbnailCandidate&) = default;
};

// A rendered preview.
struct ThumbnailReadyUpdate {
  std::string asset_id;
  std::string thumb_path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A preview that could not be made.
struct ThumbnailErrorUpdate {
  std::string asset_id;
  std::string error;
};

// Listed assets (current location, active library, live status) without any thumbnail row, one
// entry per distinct (asset, path), most recently seen first. At most `limit` entries: absent or
// beyond the signed 64-bit range means 5000, then held to 1..5000. An asset at several current
// locations is offered once per location.
[[nodiscard]] std::expected<std::vector<ThumbnailCandidate>, std::string>
load_thumbnail_candidates(const std::string& sqlite_path, std::optional<std::uint64_t> limit);

// Writes one batch in one transaction: every ready update becomes (or replaces) the asset's
// "ready" row stamped now; every error update then inserts an "error" row with an empty path,
// or turns an existing row into an error row that keeps its path, size and time. A failure
// anywhere rolls the whole batch back.
[[nodiscard]] std::expected<void, std::string> mark_thumbnail_results(
    const std::string& sqlite_path, const std::vector<ThumbnailReadyUpdate>& ready,
    const std::vector<ThumbnailErrorUpdate>& errors);

}  // namespace quistal::db
