/*
 * Checks, decodes and repairs UTF-8 by walking a view one sequence at a time. is_valid and
 * append_lossy share the same loop: sequence_length answers a length to step over, or 0 together
 * with the size of the broken prefix. decode_sequence checks nothing itself and relies on a length
 * found that way.
 */
#include "platform/text/utf8.h"

namespace quistal::utf8 {

std::size_t sequence_length(std::string_view bytes, std::size_t& maximal_subpart) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  maximal_subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Bounds for the second byte alone; the third and fourth take the full 80..BF range.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return 0;
    const unsigned char next = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return 0;
    // Grows only once a byte is accepted. E2 82 41 stops with 2, so one replacement covers E2 82
    // and 41 is read afresh; ED A0 80 stops with 1 and ends up as three replacements.
    maximal_subpart = i + 1;
  }
  return length;
}

char32_t decode_sequence(std::string_view bytes, std::size_t length) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]));
  };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    // Every length except 1 to 3 lands here and reads four bytes, so a 0 from sequence_length must
    // not be passed in.
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

bool is_valid(std::string_view bytes) {
  std::size_t subpart = 0;
  while (!bytes.empty()) {
    const std::size_t length = sequence_length(bytes, subpart);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

void append_lossy(std::string& out, std::string_view bytes) {
  std::size_t subpart = 0;
  while (!bytes.empty()) {
    const std::size_t length = sequence_length(bytes, subpart);
    if (length == 0) {
      out += kReplacementCharacter;
      // At least 1 even for a bad lead byte, so the loop ends.
      bytes.remove_prefix(subpart);
    } else {
      out.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
}

std::string to_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  append_lossy(text, bytes);
  return text;
}

}  // namespace quistal::utf8
