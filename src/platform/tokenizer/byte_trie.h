#pragma once
// A trie over the bytes of strings, each key carrying a 32-bit value: the prefix search behind
// Unigram's lattice and the longest-match search for added tokens. Built once, then read-only
// (safe for concurrent readers).

#include "platform/tokenizer/flat_maps.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quistal::tokenizer {

class ByteTrie {
 public:
  ByteTrie() : values_(1, kNoValue) {}

  // Stores `value` for `key`, replacing an earlier value unless `keep_existing`.
  void insert(std::string_view key, std::uint32_t value, bool keep_existing = false) {
    std::uint32_t node = 0;
    for (char ch : key) {
      const auto next = static_cast<std::uint32_t>(values_.size());
      const std::uint32_t child = children_.emplace(edge_key(node, ch), next);
      if (child == next) values_.push_back(kNoValue);
      node = child;
    }
    if (!keep_existing || values_[node] == kNoValue) values_[node] = value;
  }

  // Calls `visit(length, value)` for each key that is a prefix of `text`, shortest first.
  template <typename Visit>
  void for_each_prefix(std::string_view text, Visit visit) const {
    std::uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto child = children_.find(edge_key(node, text[i]));
      if (!child) return;
      node = *child;
      if (values_[node] != kNoValue) visit(i + 1, values_[node]);
    }
  }

  // The longest key that is a prefix of `text`: its length and value.
  [[nodiscard]] std::optional<std::pair<std::size_t, std::uint32_t>> longest_prefix(std::string_view text) const {
    std::optional<std::pair<std::size_t, std::uint32_t>> longest;
    for_each_prefix(text, [&](std::size_t length, std::uint32_t value) { longest.emplace(length, value); });
    return longest;
  }

 private:
  static constexpr std::uint32_t kNoValue = 0xFFFFFFFFu;
  static std::uint64_t edge_key(std::uint32_t node, char ch) {
    return (static_cast<std::uint64_t>(node) << 8) | static_cast<unsigned char>(ch);
  }

  U64ToU32Map children_;
  std::vector<std::uint32_t> values_;
};

}  // namespace quistal::tokenizer
