#pragma once
// The normalisers of tokenizer.json ("normalizer"): Sequence, BertNormalizer, NFC, NFD, NFKC,
// NFKD, Lowercase, StripAccents, Replace (string or regex), Prepend, Strip and Precompiled.
// Each rewrites a piece's text as the reference does. Immutable after parsing; safe to use from
// several threads.

#include "platform/tokenizer/json_node.h"
#include "platform/tokenizer/onig_regex.h"
#include "platform/tokenizer/pieces.h"

#include <memory>

namespace quistal::tokenizer {

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  [[nodiscard]] virtual Result<void> normalize(Piece& piece) const = 0;
};

[[nodiscard]] Result<std::unique_ptr<Normalizer>> parse_normalizer(const JsonNode& node);

// The "pattern" member of a Replace normaliser or Split pre-tokeniser: {"String": literal} or
// {"Regex": pattern}, compiled (a literal is matched exactly).
[[nodiscard]] Result<OnigRegex> parse_pattern_member(const JsonNode& node);

}  // namespace quistal::tokenizer
