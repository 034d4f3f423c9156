// The error list: the problems the page shows, each with an id that the error-list commands
// accept. Four sources, most recently updated first:
//   - open error items (the scanner's), listed whatever their library's or asset's state, under
//     their own id;
//   - failed embedding jobs that have used their attempts, as "job:" + job id;
//   - embedding jobs that have used their attempts in any other status but "ignored" and whose
//     image has no ready embedding of any profile, also as "job:" + job id;
//   - failed thumbnails, as "thumbnail:" + asset id.
// Job and thumbnail entries are made only for live images (current location, active library,
// live status), one per current location, so an image at several locations gives several
// entries with the same id.
//
// Opens its own connection on the catalogue file and closes it before it answers; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/history_records.h"

namespace quistal::db {

inline constexpr std::uint64_t kDefaultErrorListLimit = 100;
inline constexpr std::uint64_t kMaxErrorListLimit = 500;

// Messages of entries whose row carries no error text.
inline constexpr const char* kEmbeddingJobFailedMessage = "Embedding job failed";
inline constexpr const char* kRetryLimitReachedMessage = "Retry limit reached";
inline constexpr const char* kThumbnailFailedMessage = "Thumbnail generation failed";

// The entries, at most `limit` (absent or beyond the signed 64-bit range: 100; then held to
// 1..500). Entries with equal times come in the engine's order. A failed thumbnail without a
// time of its own is stamped with the current time.
[[nodiscard]] std::expected<std::vector<models::ErrorItem>, std::string> load_error_items(
    const std::string& sqlite_path, std::optional<std::uint64_t> limit);

}  // namespace quistal::db
