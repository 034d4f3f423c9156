#pragma once
// The text on its way through the tokenizer: a list of pieces, each either still text for the
// normaliser, pre-tokenisers and model, or an added token already recognised. Splitting a piece
// by a pattern follows the reference's rules for which parts are kept and how delimiters join
// their neighbours.
//
// Plain values that own their texts; one encoding builds and changes them on its own thread.

#include "platform/tokenizer/json_node.h"
#include "platform/tokenizer/unicode_text.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quistal::tokenizer {

struct Piece {
  std::string text;
  // Whether the piece's first character stands at the start of the original text; the
  // Metaspace prefix of the "first" scheme goes only there.
  bool at_text_start = false;
  std::optional<std::uint32_t> token;  // the added token this piece is
};

enum class SplitBehavior { removed, isolated, merged_with_previous, merged_with_next, contiguous };

[[nodiscard]] Result<SplitBehavior> parse_split_behavior(const JsonNode& node);

// A part of a piece's text: a match of the pattern or a gap between matches.
struct Span {
  std::size_t begin;
  std::size_t end;
  bool is_match;
};

// The spans of `text` given the matches of a pattern, gaps included, in order. The empty text
// is one empty gap.
[[nodiscard]] std::vector<Span> spans_from_matches(std::string_view text,
                                                   const std::vector<std::pair<std::size_t, std::size_t>>& matches);

void invert(std::vector<Span>& spans);

// Appends to `out` the non-empty pieces that `piece` splits into under `behavior`.
void split_piece(const Piece& piece, const std::vector<Span>& spans, SplitBehavior behavior, std::vector<Piece>& out);

// The spans of `text` where every character that satisfies `is_delimiter` is a match of its own.
template <typename Predicate>
[[nodiscard]] std::vector<Span> spans_of_characters(std::string_view text, Predicate is_delimiter) {
  if (text.empty()) return {Span{0, 0, false}};
  std::vector<Span> spans;
  std::size_t gap_begin = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    if (is_delimiter(c)) {
      if (gap_begin < begin) spans.push_back({gap_begin, begin, false});
      spans.push_back({begin, pos, true});
      gap_begin = pos;
    }
  }
  if (gap_begin < text.size()) spans.push_back({gap_begin, text.size(), false});
  return spans;
}

}  // namespace quistal::tokenizer
