// UTF-8 well-formedness and the lossy repair that browsers and node apply: each maximal
// ill-formed subpart becomes one U+FFFD. File names and other outside bytes pass through here
// before they become JSON, ids or tokens. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quistal::utf8 {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence at the start of `bytes` (not empty), or 0 when it is
// ill-formed (overlong forms, surrogates and code points above U+10FFFF included). When
// ill-formed, `maximal_subpart` is the length of the longest prefix that could still have begun
// a well-formed sequence (at least 1).
[[nodiscard]] std::size_t sequence_length(std::string_view bytes, std::size_t& maximal_subpart);

// The code point of a well-formed sequence of `length` bytes at the start of `bytes`.
[[nodiscard]] char32_t decode_sequence(std::string_view bytes, std::size_t length);

[[nodiscard]] bool is_valid(std::string_view bytes);

// Appends `bytes` to `out` with every maximal ill-formed subpart replaced by U+FFFD.
void append_lossy(std::string& out, std::string_view bytes);

[[nodiscard]] std::string to_lossy(std::string_view bytes);

}  // namespace quistal::utf8
