// Unigram: the segmentation of a piece whose pieces' scores sum highest (Viterbi over the
// lattice of vocabulary matches). Characters no piece covers cost the lowest score minus 10 and
// become the unknown token; neighbouring unknown characters are fused into one.
#include "platform/tokenizer/byte_trie.h"
#include "platform/tokenizer/models.h"
#include "platform/tokenizer/unicode_text.h"

#include <algorithm>
#include <limits>

namespace quistal::tokenizer {
namespace {

constexpr double kUnknownPenalty = 10.0;
constexpr std::string_view kMissingUnknown = "the text has characters outside the vocabulary but the model has no unk_id";

// Works in two steps: segment() decides where to cut the piece, then tokenize() finds the ids of
// the resulting texts. A piece's id is its position in pieces_.
class UnigramModel final : public Model {
 public:
  UnigramModel(std::vector<std::pair<std::string, double>> pieces, std::optional<std::uint32_t> unk_id,
               bool byte_fallback)
      : pieces_(std::move(pieces)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    ids_.reserve(pieces_.size());
    for (std::size_t id = 0; id < pieces_.size(); ++id) {
      const auto& [text, score] = pieces_[id];
      // A piece listed twice is found under its last id, in the trie as in the lookup.
      ids_.insert_or_assign(text, static_cast<std::uint32_t>(id));
      trie_.insert(text, static_cast<std::uint32_t>(id));
      min_score_ = std::min(min_score_, score);
    }
  }

  Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    if (piece.empty()) return {};
    auto segments = segment(piece);
    if (!segments) return std::unexpected(segments.error());
    for (const std::string_view segment : *segments) {
      // Segments are looked up by text, because a joined run of unknown characters has no single
      // id from the search. A run that happens to spell a vocabulary piece gets that piece's id.
      if (auto id = token_to_id(segment)) {
        ids.push_back(*id);
        continue;
      }
      if (byte_fallback_) {
        std::vector<std::uint32_t> bytes;
        for (char byte : segment) {
          auto byte_id = token_to_id(byte_fallback_token(static_cast<unsigned char>(byte)));
          if (!byte_id) break;
          bytes.push_back(*byte_id);
        }
        // The sizes match only if each byte had a token. Otherwise the partial list is discarded
        // and the whole segment becomes one unknown id, never a mix of both.
        if (bytes.size() == segment.size()) {
          ids.insert(ids.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (!unk_id_) return std::unexpected(std::string(kMissingUnknown));
      ids.push_back(*unk_id_);
    }
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return ids_.find(token); }

  std::size_t vocab_size() const override { return pieces_.size(); }

 private:
  // The best known way to reach one byte offset: the last piece's id, the total score up to here,
  // and where that piece begins. An empty starts_at means that the offset hasn't been reached.
  struct Node {
    std::uint32_t id = 0;
    double score = 0;
    std::optional<std::size_t> starts_at;
  };

  // Fills `best` from left to right, then follows starts_at back from the end. With a and b at -1
  // and ab at -1.5, the text "ab" reaches offset 2 first as ab with -1.5; a followed by b gives -2
  // and doesn't replace it, so the result is the single segment "ab".
  Result<std::vector<std::string_view>> segment(std::string_view text) const {
    const double unknown_score = min_score_ - kUnknownPenalty;
    // One entry per byte offset plus the end. Entry 0 keeps its score of 0 and serves as the start
    // of each path.
    std::vector<Node> best(text.size() + 1);
    for (std::size_t start = 0; start < text.size();) {
      const double score_here = best[start].score;
      // The length announced by the lead byte is capped at the bytes left, so a cut-off last
      // character can't index past `best`.
      const std::size_t char_length =
          std::min(text.size() - start, unicode::sequence_length(static_cast<unsigned char>(text[start])));
      bool has_single_character = false;
      trie_.for_each_prefix(text.substr(start), [&](std::size_t length, std::uint32_t id) {
        Node& target = best[start + length];
        const double candidate = pieces_[id].second + score_here;
        // Only a strictly higher score replaces an entry, so on a tie the path whose last piece
        // starts earlier, the longer piece, stays.
        if (!target.starts_at || candidate > target.score) {
          target = Node{id, candidate, start};
        }
        if (length == char_length) has_single_character = true;
      });
      // A character without a piece of its own gets an unknown step, even if longer pieces begin
      // here. This way the next character boundary is always reached, and the score read there is
      // a real one.
      if (!has_single_character) {
        Node& target = best[start + char_length];
        const double candidate = unknown_score + score_here;
        if (!target.starts_at || candidate > target.score) {
          if (!unk_id_) return std::unexpected(std::string(kMissingUnknown));
          target = Node{*unk_id_, candidate, start};
        }
      }
      start += char_length;
    }

    // Walk back from the end; runs of unknown pieces join into one segment.
    std::vector<std::string_view> segments;
    std::optional<std::size_t> unknown_end;
    std::size_t end = text.size();
    while (end > 0) {
      const Node& node = best[end];
      const std::size_t start = node.starts_at.value_or(0);
      // Compares ids, so an ordinary match of the unknown piece joins the run as well. unknown_end
      // keeps the run's right edge while the walk moves left.
      if (unk_id_ && node.id == *unk_id_) {
        if (!unknown_end) unknown_end = end;
      } else {
        if (unknown_end) {
          // The walk has just passed the run's first character, so `end` is where the run begins.
          // It lies to the right of the current piece and is pushed before it, because the list is
          // reversed at the end.
          segments.push_back(text.substr(end, *unknown_end - end));
          unknown_end.reset();
        }
        segments.push_back(text.substr(start, end - start));
      }
      end = start;
    }
    // A run that reaches the start of the text meets no known piece that would close it.
    if (unknown_end) segments.push_back(text.substr(0, *unknown_end));
    std::reverse(segments.begin(), segments.end());
    return segments;
  }

  std::vector<std::pair<std::string, double>> pieces_;
  Vocabulary ids_;
  ByteTrie trie_;
  double min_score_ = std::numeric_limits<double>::infinity();
  std::optional<std::uint32_t> unk_id_;
  bool byte_fallback_;
};

}  // namespace

Result<std::unique_ptr<Model>> parse_unigram_model(const JsonNode& node) {
  auto vocab_node = node.required("vocab");
  if (!vocab_node) return std::unexpected(vocab_node.error());
  auto entries = vocab_node->array();
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::pair<std::string, double>> pieces;
  pieces.reserve(entries->size());
  std::size_t index = 0;
  for (simdjson::dom::element entry : *entries) {
    simdjson::dom::array pair;
    std::string_view text;
    double score = 0;
    // The size is tested before at(0) and at(1) are read. A score written as an integer is
    // accepted, since get_double() converts it.
    if (entry.get_array().get(pair) != simdjson::SUCCESS || pair.size() != 2 ||
        pair.at(0).get_string().get(text) != simdjson::SUCCESS ||
        pair.at(1).get_double().get(score) != simdjson::SUCCESS) {
      return std::unexpected(vocab_node->item(entry, index).error("expected [\"piece\", score]"));
    }
    // The position in the list becomes the id, so entries can't be skipped or reordered here.
    pieces.emplace_back(std::string(text), score);
    ++index;
  }
  auto unk_id = node.optional_unsigned("unk_id");
  if (!unk_id) return std::unexpected(unk_id.error());
  auto byte_fallback = node.boolean_or("byte_fallback", false);
  if (!byte_fallback) return std::unexpected(byte_fallback.error());
  if (*unk_id) {
    if (pieces.empty()) return std::unexpected(node.error("the vocabulary is empty"));
    // Compared in 64 bits before the cast below: 4294967296 would otherwise be narrowed to 0 and
    // pass for the first piece.
    if (**unk_id >= pieces.size()) return std::unexpected(node.error("\"unk_id\" is not in the vocabulary"));
  }
  std::optional<std::uint32_t> unknown;
  if (*unk_id) unknown = static_cast<std::uint32_t>(**unk_id);
  return std::unique_ptr<Model>(std::make_unique<UnigramModel>(std::move(pieces), unknown, *byte_fallback));
}

}  // namespace quistal::tokenizer
