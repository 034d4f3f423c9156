// The size rule shared by the work lists of the thumbnail pass and the embedding run. Internal
// to the catalogue; pure, any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

namespace quistal::db {

// A thumbnail pass and an embedding run each take at most this many images.
inline constexpr std::uint64_t kMaxWorkListCandidates = 5000;

// The number of candidates a work list asks for: absent, or beyond the signed 64-bit range,
// means the maximum; then held to 1..maximum (0 becomes 1).
[[nodiscard]] constexpr std::uint64_t work_list_limit(std::optional<std::uint64_t> limit) {
  const std::uint64_t wanted = limit && *limit <= static_cast<std::uint64_t>(INT64_MAX)
                                   ? *limit
                                   : kMaxWorkListCandidates;
  return std::clamp<std::uint64_t>(wanted, 1, kMaxWorkListCandidates);
}

}  // namespace quistal::db
