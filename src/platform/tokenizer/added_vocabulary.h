#pragma once
// The added tokens of tokenizer.json ("added_tokens"): texts recognised whole before the model
// sees the text. Tokens marked "normalized": false are found in the raw text, the others in the
// normalised text; "single_word" requires non-word characters around a match, "lstrip" and
// "rstrip" swallow the white space beside it. Ids follow the reference: a token that the model
// knows keeps the model's id, any other gets the next free id after the model's vocabulary
// (the ids written in the file are not consulted).
//
// Built once by `create`; read-only afterwards and safe to use from several threads.

#include "platform/tokenizer/byte_trie.h"
#include "platform/tokenizer/json_node.h"
#include "platform/tokenizer/models.h"
#include "platform/tokenizer/normalizers.h"
#include "platform/tokenizer/pieces.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quistal::tokenizer {

struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = false;
  bool special = false;
  bool operator==(const AddedToken&) const = default;
};

// Reads the "added_tokens" list (every field is required, as in the reference).
[[nodiscard]] Result<std::vector<AddedToken>> parse_added_tokens(const JsonNode& node);

class AddedVocabulary {
 public:
  // Registers `tokens` in order against `model`'s vocabulary; `normalizer` (may be null)
  // prepares the texts of the normalised tokens for matching.
  [[nodiscard]] static Result<AddedVocabulary> create(const std::vector<AddedToken>& tokens, const Model& model,
                                                      const Normalizer* normalizer);

  [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view content) const;

  // Splits `text` at the added tokens and normalises the rest: first the raw text is searched
  // for the non-normalised tokens, then each remaining part is normalised and searched for the
  // normalised ones. Parts that are added tokens carry their id.
  [[nodiscard]] Result<std::vector<Piece>> extract_and_normalize(std::string_view text,
                                                                 const Normalizer* normalizer) const;

 private:
  // Patterns of one kind (raw or normalised): their texts in a trie, each with its token id.
  struct Matcher {
    ByteTrie trie;
    std::vector<std::uint32_t> ids;
  };
  struct Match {
    std::optional<std::uint32_t> id;
    std::size_t begin;
    std::size_t end;
  };

  [[nodiscard]] std::vector<Match> find_matches(std::string_view text, const Matcher& matcher) const;
  void split(const Piece& piece, const Matcher& matcher, std::vector<Piece>& out) const;

  StringIdMap ids_;
  std::unordered_map<std::uint32_t, AddedToken> tokens_by_id_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace quistal::tokenizer
