#pragma once
// The pre-tokenisers of tokenizer.json ("pre_tokenizer"): Sequence, ByteLevel, Split,
// Metaspace, BertPreTokenizer, Whitespace, WhitespaceSplit, Punctuation and Digits. Each splits
// (and ByteLevel and Metaspace also rewrite) the pieces that are not added tokens, as the
// reference does. Immutable after parsing; safe to use from several threads.

#include "platform/tokenizer/json_node.h"
#include "platform/tokenizer/pieces.h"

#include <memory>
#include <vector>

namespace quistal::tokenizer {

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  [[nodiscard]] virtual Result<void> pre_tokenize(std::vector<Piece>& pieces) const = 0;
};

[[nodiscard]] Result<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const JsonNode& node);

// The character that stands for each byte in byte-level vocabularies (GPT-2's table), as UTF-8.
[[nodiscard]] const std::string& byte_level_character(unsigned char byte);

}  // namespace quistal::tokenizer
