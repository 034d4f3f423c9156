#pragma once
// The subword models of tokenizer.json ("model"): BPE (with byte-level vocabularies,
// end-of-word suffixes, continuing-subword prefixes, byte fallback and unknown-token fusing),
// WordPiece and Unigram. A model turns one pre-tokenised piece into token ids. Immutable after
// parsing; safe to use from several threads.

#include "platform/tokenizer/flat_maps.h"
#include "platform/tokenizer/json_node.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quistal::tokenizer {

// Token text to id.
using Vocabulary = StringIdMap;

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of `piece` to `ids`. Fails when the piece needs a token the vocabulary
  // lacks (an unknown token that is not in it).
  [[nodiscard]] virtual Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const = 0;
  [[nodiscard]] virtual std::optional<std::uint32_t> token_to_id(std::string_view token) const = 0;
  [[nodiscard]] virtual std::size_t vocab_size() const = 0;
};

[[nodiscard]] Result<std::unique_ptr<Model>> parse_model(const JsonNode& node);

// The three kinds, parsed from a "model" object whose type is known.
[[nodiscard]] Result<std::unique_ptr<Model>> parse_bpe_model(const JsonNode& node);
[[nodiscard]] Result<std::unique_ptr<Model>> parse_wordpiece_model(const JsonNode& node);
[[nodiscard]] Result<std::unique_ptr<Model>> parse_unigram_model(const JsonNode& node);

// Reads a {"token": id, ...} vocabulary; a token listed twice keeps its last id.
[[nodiscard]] Result<Vocabulary> parse_vocabulary(const JsonNode& node);

// The "<0xNN>" token of a byte, as byte-fallback vocabularies name them.
[[nodiscard]] std::string byte_fallback_token(unsigned char byte);

}  // namespace quistal::tokenizer
