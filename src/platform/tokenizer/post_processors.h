#pragma once
// The post-processors of tokenizer.json ("post_processor"): TemplateProcessing,
// BertProcessing, RobertaProcessing, ByteLevel and Sequence. They add the special tokens around
// one encoded text; only the ids matter here (offsets are not kept). Immutable after parsing;
// safe to use from several threads.

#include "platform/tokenizer/json_node.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace quistal::tokenizer {

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  // How many ids `process` adds to a single text, which truncation keeps room for.
  [[nodiscard]] virtual std::size_t added_tokens() const = 0;
  // Wraps the ids of a single text in the special tokens.
  virtual void process(std::vector<std::uint32_t>& ids) const = 0;
};

[[nodiscard]] Result<std::unique_ptr<PostProcessor>> parse_post_processor(const JsonNode& node);

}  // namespace quistal::tokenizer
