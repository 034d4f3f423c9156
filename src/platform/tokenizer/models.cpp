/*
 * Chooses the model type from the JSON and hands the node to that type's parser. An explicit
 * "type" decides; without one, the fields present do. The helpers for vocabularies and byte tokens
 * serve the models' own parsers and encoders.
 */
#include "platform/tokenizer/models.h"

#include <cstdio>
#include <limits>

namespace quistal::tokenizer {

// Two upper-case digits, zero-padded: 10 gives "<0x0A>" and 255 "<0xFF>". The six characters and
// the terminator fit the buffer.
std::string byte_fallback_token(unsigned char byte) {
  char text[8];
  std::snprintf(text, sizeof text, "<0x%02X>", byte);
  return text;
}

Result<Vocabulary> parse_vocabulary(const JsonNode& node) {
  auto entries = node.object();
  if (!entries) return std::unexpected(entries.error());
  Vocabulary vocab;
  vocab.reserve(entries->size());
  for (simdjson::dom::key_value_pair entry : *entries) {
    std::uint64_t id = 0;
    // Ids up to 4294967295 pass; a larger one is refused, since the cast below would wrap it.
    if (entry.value.get_uint64().get(id) != simdjson::SUCCESS || id > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(node.error("the id of \"" + std::string(entry.key) + "\" is not a 32-bit unsigned integer"));
    }
    vocab.insert_or_assign(entry.key, static_cast<std::uint32_t>(id));
  }
  return vocab;
}

Result<std::unique_ptr<Model>> parse_model(const JsonNode& node) {
  auto type = node.member("type");
  if (!type) return std::unexpected(type.error());
  std::string_view name;
  if (*type) {
    auto text = (*type)->string();
    if (!text) return std::unexpected(text.error());
    name = *text;
  } else {
    // Files may leave the type out; the reference then tells the models apart by their fields.
    auto merges = node.member("merges");
    auto vocab = node.member("vocab");
    auto prefix = node.member("continuing_subword_prefix");
    if (!merges || !vocab || !prefix) return std::unexpected(!merges ? merges.error() : !vocab ? vocab.error() : prefix.error());
    // The order decides: merges are tested first because a BPE model can carry a
    // continuing-subword prefix too, which alone would suggest WordPiece.
    if (*merges) {
      name = "BPE";
    } else if (*vocab && (*vocab)->element().is_array()) {
      name = "Unigram";
    } else if (*prefix) {
      name = "WordPiece";
    } else {
      return std::unexpected(node.error("cannot tell the model's type; only BPE, WordPiece and Unigram are supported"));
    }
  }
  if (name == "BPE") return parse_bpe_model(node);
  if (name == "WordPiece") return parse_wordpiece_model(node);
  if (name == "Unigram") return parse_unigram_model(node);
  return std::unexpected(node.error("unsupported model type \"" + std::string(name) + "\""));
}

}  // namespace quistal::tokenizer
