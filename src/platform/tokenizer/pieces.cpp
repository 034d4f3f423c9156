/*
 * Turns the matches of a pattern into the smaller pieces that replace a piece. Matches first
 * become an ordered list of spans that covers the text, gaps included; the list may then be
 * inverted, and the split behaviour folds it into the byte ranges to keep. Only the folding step
 * copies text.
 */
#include "platform/tokenizer/pieces.h"

#include <algorithm>

namespace quistal::tokenizer {

Result<SplitBehavior> parse_split_behavior(const JsonNode& node) {
  auto name = node.string();
  if (!name) return std::unexpected(name.error());
  if (*name == "Removed") return SplitBehavior::removed;
  if (*name == "Isolated") return SplitBehavior::isolated;
  if (*name == "MergedWithPrevious") return SplitBehavior::merged_with_previous;
  if (*name == "MergedWithNext") return SplitBehavior::merged_with_next;
  if (*name == "Contiguous") return SplitBehavior::contiguous;
  return std::unexpected(node.error("unknown split behavior \"" + std::string(*name) + "\""));
}

// Matches must be in order and must not overlap, as find_all returns them. For "ab cd" with the
// match (2,3) the spans are gap (0,2), match (2,3) and gap (3,5).
std::vector<Span> spans_from_matches(std::string_view text,
                                     const std::vector<std::pair<std::size_t, std::size_t>>& matches) {
  if (text.empty()) return {Span{0, 0, false}};
  std::vector<Span> spans;
  spans.reserve(matches.size() * 2 + 1);
  std::size_t previous = 0;
  for (const auto& [begin, end] : matches) {
    if (previous != begin) spans.push_back({previous, begin, false});
    spans.push_back({begin, end, true});
    previous = end;
  }
  if (previous != text.size()) spans.push_back({previous, text.size(), false});
  return spans;
}

// With the removed behaviour this keeps the matches and drops the gaps.
void invert(std::vector<Span>& spans) {
  for (Span& span : spans) span.is_match = !span.is_match;
}

// Take "a--b" with each dash a match of its own. Isolated gives "a", "-", "-", "b"; removed gives
// "a", "b"; contiguous gives "a", "--", "b"; merged_with_previous gives "a-", "-", "b";
// merged_with_next gives "a", "-", "-b".
void split_piece(const Piece& piece, const std::vector<Span>& spans, SplitBehavior behavior, std::vector<Piece>& out) {
  // Ranges to keep, built as the reference folds the spans for each behaviour.
  std::vector<std::pair<std::size_t, std::size_t>> kept;
  kept.reserve(spans.size());
  switch (behavior) {
    case SplitBehavior::isolated:
      for (const Span& span : spans) kept.emplace_back(span.begin, span.end);
      break;
    case SplitBehavior::removed:
      for (const Span& span : spans) {
        if (!span.is_match) kept.emplace_back(span.begin, span.end);
      }
      break;
    case SplitBehavior::contiguous: {
      bool previous_match = false;
      for (const Span& span : spans) {
        // A leading gap equals the initial false, so the empty check is what stops it from
        // extending a range that does not exist.
        if (span.is_match == previous_match && !kept.empty()) {
          kept.back().second = span.end;
        } else {
          kept.emplace_back(span.begin, span.end);
        }
        previous_match = span.is_match;
      }
      break;
    }
    case SplitBehavior::merged_with_previous: {
      bool previous_match = false;
      for (const Span& span : spans) {
        if (span.is_match && !previous_match && !kept.empty()) {
          kept.back().second = span.end;
        } else {
          kept.emplace_back(span.begin, span.end);
        }
        previous_match = span.is_match;
      }
      break;
    }
    case SplitBehavior::merged_with_next: {
      bool previous_match = false;
      // Walking backwards lets a match join the range after it, which is already in kept; the
      // reverse below restores text order.
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->is_match && !previous_match && !kept.empty()) {
          kept.back().first = it->begin;
        } else {
          kept.emplace_back(it->begin, it->end);
        }
        previous_match = it->is_match;
      }
      std::reverse(kept.begin(), kept.end());
      break;
    }
  }
  for (const auto& [begin, end] : kept) {
    if (begin == end) continue;
    // Only a part that begins at byte 0 inherits at_text_start. If a leading delimiter was
    // removed, no part has it.
    out.push_back(Piece{piece.text.substr(begin, end - begin), piece.at_text_start && begin == 0, std::nullopt});
  }
}

}  // namespace quistal::tokenizer
