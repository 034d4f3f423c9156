/*
 * Decodes a base64 normalisation map into an array of trie units and a block of replacement texts,
 * then rewrites text through them. Creation validates the sizes and the encoding of the texts,
 * while the links inside the trie are checked during each walk. Normalising splits the text into
 * grapheme clusters, tries a short cluster as a whole and falls back to its single characters, and
 * copies through whatever has no entry.
 */
#include "platform/tokenizer/precompiled_charsmap.h"

#include "platform/tokenizer/unicode_text.h"

#include <array>

namespace quistal::tokenizer {
namespace {

std::expected<std::string, std::string> decode_base64(std::string_view text) {
  static constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
      values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return values;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char ch : text) {
    if (ch == '=') {
      ++padding;
      continue;
    }
    const std::int8_t value = kValues[static_cast<unsigned char>(ch)];
    // Line breaks and spaces also map to -1, so wrapped base64 is refused, as is any letter that
    // follows an '='.
    if (value < 0 || padding > 0) return std::unexpected(std::string("is not valid base64"));
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // At most 12 bits are pending here. After "QU" (16, then 20) the buffer holds 1044 with 12
    // bits, so 1044 >> 4 gives 65, 'A', and the low 4 bits wait for the next letter.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (padding > 2 || (text.size() % 4) != 0) return std::unexpected(std::string("is not valid base64"));
  return out;
}

// The fields of one double-array unit, as darts-clone lays them out.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) != 0; }
std::uint32_t value_of(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
// Bit 31 stays in the result, so a unit that has it set can never equal a key byte from 0 to 255.
std::uint32_t label_of(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
// Bit 9 selects a shift of 8 instead of 0: 0xC00 gives 3, while 0xE00 gives 3 << 8 = 768.
std::size_t offset_of(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

}  // namespace

std::expected<PrecompiledCharsmap, std::string> PrecompiledCharsmap::create(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) return std::unexpected("precompiled_charsmap " + bytes.error());
  if (bytes->size() < 4) return std::unexpected(std::string("precompiled_charsmap is too short"));
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*bytes)[i])); };
  const std::uint32_t trie_size = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
  // The length check above keeps the subtraction from wrapping. Refusing zero guarantees the root
  // unit that `lookup` reads unconditionally.
  if (trie_size % 4 != 0 || trie_size > bytes->size() - 4 || trie_size == 0) {
    return std::unexpected(std::string("precompiled_charsmap has an invalid trie size"));
  }
  PrecompiledCharsmap map;
  map.trie_.resize(trie_size / 4);
  for (std::size_t i = 0; i < map.trie_.size(); ++i) {
    const std::size_t at = 4 + i * 4;
    map.trie_[i] = byte(at) | (byte(at + 1) << 8) | (byte(at + 2) << 16) | (byte(at + 3) << 24);
  }
  map.replacements_ = bytes->substr(4 + trie_size);
  if (unicode::to_valid_utf8(map.replacements_) != map.replacements_) {
    return std::unexpected(std::string("precompiled_charsmap replacements are not valid UTF-8"));
  }
  return map;
}

std::optional<std::string_view> PrecompiledCharsmap::lookup(std::string_view chunk) const {
  std::size_t node = 0;
  // A child's index is the parent's position XOR its offset XOR the byte: with a root offset of 1,
  // 'a' (97) leads to unit 96, which must carry the label 97.
  node ^= offset_of(trie_[0]);
  for (char ch : chunk) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    node ^= c;
    if (node >= trie_.size()) return std::nullopt;
    const std::uint32_t unit = trie_[node];
    if (label_of(unit) != c) return std::nullopt;
    node ^= offset_of(unit);
    // The next read may be the value unit at exactly this index, so it needs its own bounds check.
    if (node >= trie_.size()) return std::nullopt;
    // Returning at the first leaf is what makes the shortest key win.
    if (has_leaf(unit)) {
      const std::size_t index = value_of(trie_[node]);
      // Malformed maps could point past the texts or into the middle of a character.
      if (index > replacements_.size()) return std::nullopt;
      if (index < replacements_.size() && (static_cast<unsigned char>(replacements_[index]) & 0xC0) == 0x80) {
        return std::nullopt;
      }
      const std::size_t end = replacements_.find('\0', index);
      // The view points into `replacements_`, so it must not outlive the map. It may be empty,
      // which deletes the matched text and differs from finding nothing.
      return std::string_view(replacements_).substr(index, (end == std::string::npos ? replacements_.size() : end) - index);
    }
  }
  return std::nullopt;
}

std::string PrecompiledCharsmap::normalize(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  const std::vector<std::size_t> boundaries = unicode::grapheme_boundaries(text);
  for (std::size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const std::string_view grapheme = text.substr(boundaries[i], boundaries[i + 1] - boundaries[i]);
    if (grapheme.size() < 6) {
      // The replacement stands for the whole cluster, even when the matching key covers only its
      // first bytes.
      if (auto replacement = lookup(grapheme)) {
        out += *replacement;
        continue;
      }
    }
    for (std::size_t pos = 0; pos < grapheme.size();) {
      const std::size_t begin = pos;
      (void)unicode::next_code_point(grapheme, pos);
      const std::string_view character = grapheme.substr(begin, pos - begin);
      if (auto replacement = lookup(character)) {
        out += *replacement;
      } else {
        out += character;
      }
    }
  }
  return out;
}

}  // namespace quistal::tokenizer
