// WordPiece: greedy longest-match-first over the vocabulary, continuation pieces carrying a
// prefix ("##"); a word that cannot be covered, or is too long, becomes the unknown token.
#include "platform/tokenizer/models.h"
#include "platform/tokenizer/unicode_text.h"

namespace quistal::tokenizer {
namespace {

class WordPieceModel final : public Model {
 public:
  WordPieceModel(Vocabulary vocab, std::string unk_token, std::string prefix, std::uint64_t max_input_chars_per_word)
      : vocab_(std::move(vocab)),
        unk_token_(std::move(unk_token)),
        prefix_(std::move(prefix)),
        max_input_chars_per_word_(max_input_chars_per_word) {}

  // Tries the longest remaining text first and shortens it until it is found. With "play" and
  // "##ing", "playing" shrinks to its first 4 bytes, then the rest matches as "##ing". An empty
  // piece adds nothing.
  Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    // Counts characters, not bytes, and a word of exactly the maximum length is still split.
    if (unicode::count_code_points(piece) > max_input_chars_per_word_) return push_unknown(ids);
    // Ids are collected apart from `ids`, so that a word failing halfway leaves one unknown token
    // and none of its first pieces.
    std::vector<std::uint32_t> pieces;
    std::string candidate;
    std::size_t start = 0;
    while (start < piece.size()) {
      std::size_t end = piece.size();
      std::optional<std::uint32_t> found;
      while (start < end) {
        candidate.clear();
        if (start > 0) candidate += prefix_;
        candidate.append(piece, start, end - start);
        if (auto id = token_to_id(candidate)) {
          found = id;
          break;
        }
        // Shorten by one character.
        do {
          // Bytes of the form 10xxxxxx continue a UTF-8 character. Stepping over them keeps the
          // cut on a character boundary, so a two-byte character is dropped whole.
          --end;
        } while (end > start && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80);
      }
      if (!found) return push_unknown(ids);
      pieces.push_back(*found);
      // A match is never empty, since the inner loop runs only while start < end, so each round
      // moves forward.
      start = end;
    }
    ids.insert(ids.end(), pieces.begin(), pieces.end());
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }

  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  // Whether the unknown token exists is checked only here, so a vocabulary without it loads and
  // fails at the first word that needs it.
  Result<void> push_unknown(std::vector<std::uint32_t>& ids) const {
    auto id = token_to_id(unk_token_);
    if (!id) return std::unexpected("unknown token \"" + unk_token_ + "\" is not in the vocabulary");
    ids.push_back(*id);
    return {};
  }

  Vocabulary vocab_;
  std::string unk_token_;
  std::string prefix_;
  std::uint64_t max_input_chars_per_word_;
};

}  // namespace

// Absent or null options take the defaults "[UNK]", "##" and 100, while an option of the wrong
// type is an error.
Result<std::unique_ptr<Model>> parse_wordpiece_model(const JsonNode& node) {
  auto vocab_node = node.required("vocab");
  if (!vocab_node) return std::unexpected(vocab_node.error());
  auto vocab = parse_vocabulary(*vocab_node);
  if (!vocab) return std::unexpected(vocab.error());
  auto unk_token = node.optional_string("unk_token");
  if (!unk_token) return std::unexpected(unk_token.error());
  auto prefix = node.optional_string("continuing_subword_prefix");
  if (!prefix) return std::unexpected(prefix.error());
  auto max_chars = node.optional_unsigned("max_input_chars_per_word");
  if (!max_chars) return std::unexpected(max_chars.error());
  return std::unique_ptr<Model>(std::make_unique<WordPieceModel>(
      std::move(*vocab), unk_token->value_or("[UNK]"), prefix->value_or("##"), max_chars->value_or(100)));
}

}  // namespace quistal::tokenizer
