/*
 * Builds and runs the step that adds special tokens to the ids of one encoded text. The parser
 * picks an implementation by the node's type, reads and checks its ids up front, and calls itself
 * for the members of a sequence. After that, processing works on plain ids, has no failure path
 * and changes the caller's vector in place. Parsing stops at the first error and returns it.
 */
#include "platform/tokenizer/post_processors.h"

#include <limits>
#include <optional>
#include <string>
#include <unordered_map>

namespace quistal::tokenizer {
namespace {

// Rebuilds the ids by walking the template in order. With the parts [1], nullopt, [2] the ids [7,
// 8] become [1, 7, 8, 2], and added_tokens is 2.
class TemplatePostProcessor final : public PostProcessor {
 public:
  // Each part of the template: the text's own ids (nullopt) or a special token's ids.
  explicit TemplatePostProcessor(std::vector<std::optional<std::vector<std::uint32_t>>> parts)
      : parts_(std::move(parts)) {
    // Counted once here, since the parts do not change after construction.
    for (const auto& part : parts_) {
      if (part) added_ += part->size();
    }
  }
  std::size_t added_tokens() const override { return added_; }
  void process(std::vector<std::uint32_t>& ids) const override {
    // A separate vector is needed because ids is itself a source while the result is being put
    // together.
    std::vector<std::uint32_t> result;
    result.reserve(ids.size() + added_);
    for (const auto& part : parts_) {
      const std::vector<std::uint32_t>& source = part ? *part : ids;
      result.insert(result.end(), source.begin(), source.end());
    }
    ids = std::move(result);
  }

 private:
  std::vector<std::optional<std::vector<std::uint32_t>>> parts_;
  std::size_t added_ = 0;
};

// BertProcessing and RobertaProcessing: one token before the text and one after.
class WrapPostProcessor final : public PostProcessor {
 public:
  // The ids [7, 8] with first 1 and last 2 become [1, 7, 8, 2]; an empty text becomes [1, 2].
  WrapPostProcessor(std::uint32_t first, std::uint32_t last) : first_(first), last_(last) {}
  std::size_t added_tokens() const override { return 2; }
  void process(std::vector<std::uint32_t>& ids) const override {
    ids.insert(ids.begin(), first_);
    ids.push_back(last_);
  }

 private:
  std::uint32_t first_;
  std::uint32_t last_;
};

// ByteLevel only trims offsets, which are not kept; the ids stay as they are.
class ByteLevelPostProcessor final : public PostProcessor {
 public:
  std::size_t added_tokens() const override { return 0; }
  void process(std::vector<std::uint32_t>&) const override {}
};

// Steps run in list order, so a later step wraps what an earlier one produced: [7] through a wrap
// with 1 and 2 and then one with 3 and 4 ends as [3, 1, 7, 2, 4]. The added count is the sum over
// the steps, here 4.
class SequencePostProcessor final : public PostProcessor {
 public:
  explicit SequencePostProcessor(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
  std::size_t added_tokens() const override {
    std::size_t total = 0;
    for (const auto& step : steps_) total += step->added_tokens();
    return total;
  }
  void process(std::vector<std::uint32_t>& ids) const override {
    for (const auto& step : steps_) step->process(ids);
  }

 private:
  std::vector<std::unique_ptr<PostProcessor>> steps_;
};

// The range is checked before the cast, because narrowing 4294967296 to 32 bits would silently
// give id 0.
Result<std::uint32_t> read_id(const JsonNode& node) {
  auto id = node.unsigned_integer();
  if (!id) return std::unexpected(id.error());
  if (*id > std::numeric_limits<std::uint32_t>::max()) return std::unexpected(node.error("id is too large"));
  return static_cast<std::uint32_t>(*id);
}

// A ["token", id] pair; the id is what goes into the encoding.
Result<std::uint32_t> read_token_pair(const JsonNode& node, std::string_view key) {
  auto pair_node = node.required(key);
  if (!pair_node) return std::unexpected(pair_node.error());
  auto pair = pair_node->array();
  // The size test comes before the element access and also guarantees that element 1 exists, which
  // is why value_unsafe can be used below.
  if (!pair || pair->size() != 2 || !pair->at(0).is_string()) {
    return std::unexpected(pair_node->error("expected [\"token\", id]"));
  }
  return read_id(pair_node->item(pair->at(1).value_unsafe(), 1));
}

// Works in two passes: it first collects the ids of each entry in special_tokens by name, then
// resolves the "single" template against that map. The finished processor holds ids only, so no
// name lookup is left for encoding time.
Result<std::unique_ptr<PostProcessor>> parse_template(const JsonNode& node) {
  auto special_node = node.required("special_tokens");
  if (!special_node) return std::unexpected(special_node.error());
  auto special_entries = special_node->object();
  if (!special_entries) return std::unexpected(special_entries.error());
  std::unordered_map<std::string, std::vector<std::uint32_t>> special_ids;
  for (simdjson::dom::key_value_pair entry : *special_entries) {
    const JsonNode token(entry.value, special_node->path() + "." + std::string(entry.key));
    auto ids_node = token.required("ids");
    if (!ids_node) return std::unexpected(ids_node.error());
    auto ids = ids_node->array();
    if (!ids) return std::unexpected(ids.error());
    // One special token may stand for several ids, and they are kept in file order.
    std::vector<std::uint32_t> values;
    std::size_t index = 0;
    for (simdjson::dom::element id : *ids) {
      auto value = read_id(ids_node->item(id, index++));
      if (!value) return std::unexpected(value.error());
      values.push_back(*value);
    }
    // If a key occurs twice, the later entry replaces the earlier one.
    special_ids.insert_or_assign(std::string(entry.key), std::move(values));
  }

  auto single = node.required("single");
  if (!single) return std::unexpected(single.error());
  auto pieces = single->array();
  if (!pieces) return std::unexpected(pieces.error());
  std::vector<std::optional<std::vector<std::uint32_t>>> parts;
  std::size_t index = 0;
  for (simdjson::dom::element element : *pieces) {
    const JsonNode piece = single->item(element, index++);
    auto sequence = piece.member("Sequence");
    auto special = piece.member("SpecialToken");
    // Rejects a failed lookup as well as a part that has neither member. If both are present,
    // Sequence wins because it is tested first below.
    if (!sequence || !special || (!*sequence && !*special)) {
      return std::unexpected(piece.error("expected {\"Sequence\": ...} or {\"SpecialToken\": ...}"));
    }
    if (*sequence) {
      auto id = (*sequence)->required_string("id");
      if (!id) return std::unexpected(id.error());
      // A single text has only sequence A; a template that asks for B cannot be applied to it.
      if (*id != "A") return std::unexpected((*sequence)->error("a single-text template can only hold sequence A"));
      // The empty optional marks the place where the text's own ids go.
      parts.emplace_back(std::nullopt);
      continue;
    }
    auto id = (*special)->required_string("id");
    if (!id) return std::unexpected(id.error());
    auto found = special_ids.find(std::string(*id));
    if (found == special_ids.end()) {
      return std::unexpected((*special)->error("special token \"" + std::string(*id) + "\" is not in special_tokens"));
    }
    // The ids are copied, so a template may name the same special token more than once.
    parts.emplace_back(found->second);
  }
  return std::unique_ptr<PostProcessor>(std::make_unique<TemplatePostProcessor>(std::move(parts)));
}

}  // namespace

Result<std::unique_ptr<PostProcessor>> parse_post_processor(const JsonNode& node) {
  auto type = node.type();
  if (!type) return std::unexpected(type.error());
  using Made = Result<std::unique_ptr<PostProcessor>>;
  if (*type == "TemplateProcessing") return parse_template(node);
  // Both types share one shape: the cls id goes in front and the sep id at the end.
  if (*type == "BertProcessing" || *type == "RobertaProcessing") {
    auto cls = read_token_pair(node, "cls");
    if (!cls) return std::unexpected(cls.error());
    auto sep = read_token_pair(node, "sep");
    if (!sep) return std::unexpected(sep.error());
    return Made(std::make_unique<WrapPostProcessor>(*cls, *sep));
  }
  if (*type == "ByteLevel") return Made(std::make_unique<ByteLevelPostProcessor>());
  if (*type == "Sequence") {
    auto list = node.required("processors");
    if (!list) return std::unexpected(list.error());
    auto items = list->array();
    if (!items) return std::unexpected(items.error());
    // A member may itself be a Sequence. One bad member fails the whole list, while an empty list
    // gives a processor that leaves the ids alone.
    std::vector<std::unique_ptr<PostProcessor>> steps;
    std::size_t index = 0;
    for (simdjson::dom::element item : *items) {
      auto step = parse_post_processor(list->item(item, index++));
      if (!step) return std::unexpected(step.error());
      steps.push_back(std::move(*step));
    }
    return Made(std::make_unique<SequencePostProcessor>(std::move(steps)));
  }
  // An unknown type is an error rather than a no-op, since skipping it would silently leave out
  // whatever ids it adds.
  return std::unexpected(node.error("unsupported post-processor type \"" + std::string(*type) + "\""));
}

}  // namespace quistal::tokenizer
