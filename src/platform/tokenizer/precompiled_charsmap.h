#pragma once
// SentencePiece's compiled normalisation map, as Unigram tokenizer.json files carry it
// (base64 in "precompiled_charsmap"): a little-endian 32-bit size, a double-array trie of that
// many bytes over UTF-8 keys, then the NUL-separated replacement texts the trie points into.
//
// Loading checks the layout; a lookup never reads outside the map, whatever it holds.
// Immutable after `create`; safe to share between threads.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quistal::tokenizer {

class PrecompiledCharsmap {
 public:
  [[nodiscard]] static std::expected<PrecompiledCharsmap, std::string> create(std::string_view base64);

  // The replacement for `chunk`: that of the shortest key that is a prefix of `chunk`, as
  // SentencePiece's own reader answers; nothing when no key is a prefix.
  [[nodiscard]] std::optional<std::string_view> lookup(std::string_view chunk) const;

  // Normalises a whole text: each grapheme cluster shorter than six bytes is looked up whole,
  // otherwise (or when that finds nothing) each of its characters on its own.
  [[nodiscard]] std::string normalize(std::string_view text) const;

 private:
  std::vector<std::uint32_t> trie_;
  std::string replacements_;
};

}  // namespace quistal::tokenizer
