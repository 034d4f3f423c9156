/*
 * Reads a parsed JSON element as one expected type and turns a refusal into a message that names
 * the element's path. The scalar and container readers stand alone; member() looks up a key and
 * extends the path, and the required, optional and fallback readers are built on it. An absent or
 * null member travels as an empty optional inside a successful result, so callers test for failure
 * first and for presence second.
 */
#include "platform/tokenizer/json_node.h"

namespace quistal::tokenizer {

std::string JsonNode::error(std::string_view problem) const {
  std::string text = path_;
  text += ": ";
  text += problem;
  return text;
}

// The view points into the parser's string buffer, so text that must outlive the parser has to be
// copied, as optional_string() does.
Result<std::string_view> JsonNode::string() const {
  std::string_view value;
  if (element_.get_string().get(value) != simdjson::SUCCESS) return std::unexpected(error("expected a string"));
  return value;
}

Result<bool> JsonNode::boolean() const {
  bool value = false;
  if (element_.get_bool().get(value) != simdjson::SUCCESS) return std::unexpected(error("expected true or false"));
  return value;
}

// Negative integers and values written as fractions are refused: -1 and 1.0 both give the error.
Result<std::uint64_t> JsonNode::unsigned_integer() const {
  std::uint64_t value = 0;
  if (element_.get_uint64().get(value) != simdjson::SUCCESS) {
    return std::unexpected(error("expected a non-negative integer"));
  }
  return value;
}

// Integers pass too, since simdjson converts them: 3 reads as 3.0.
Result<double> JsonNode::number() const {
  double value = 0;
  if (element_.get_double().get(value) != simdjson::SUCCESS) return std::unexpected(error("expected a number"));
  return value;
}

Result<simdjson::dom::array> JsonNode::array() const {
  simdjson::dom::array value;
  if (element_.get_array().get(value) != simdjson::SUCCESS) return std::unexpected(error("expected an array"));
  return value;
}

Result<simdjson::dom::object> JsonNode::object() const {
  simdjson::dom::object value;
  if (element_.get_object().get(value) != simdjson::SUCCESS) return std::unexpected(error("expected an object"));
  return value;
}

Result<std::optional<JsonNode>> JsonNode::member(std::string_view key) const {
  auto object = this->object();
  if (!object) return std::unexpected(object.error());
  simdjson::dom::element value;
  if (object->at_key(key).get(value) != simdjson::SUCCESS || value.is_null()) return std::optional<JsonNode>{};
  std::string path = path_;
  // The dot only joins two parts: key "vocab" gives "model.vocab" under path "model" and plain
  // "vocab" under an empty path.
  if (!path.empty()) path += '.';
  path += key;
  return std::optional<JsonNode>(JsonNode(value, std::move(path)));
}

Result<JsonNode> JsonNode::required(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  // The message carries the path of the containing object, since the absent member has no node of
  // its own: "model: missing "vocab"".
  if (!*value) return std::unexpected(error("missing \"" + std::string(key) + "\""));
  return std::move(**value);
}

Result<std::string_view> JsonNode::required_string(std::string_view key) const {
  auto node = required(key);
  if (!node) return std::unexpected(node.error());
  return node->string();
}

Result<bool> JsonNode::required_boolean(std::string_view key) const {
  auto node = required(key);
  if (!node) return std::unexpected(node.error());
  return node->boolean();
}

Result<std::uint64_t> JsonNode::required_unsigned(std::string_view key) const {
  auto node = required(key);
  if (!node) return std::unexpected(node.error());
  return node->unsigned_integer();
}

// The fallback covers absence and null only. A member of another type, such as "yes", is an error,
// so a mistyped setting isn't silently replaced.
Result<bool> JsonNode::boolean_or(std::string_view key, bool fallback) const {
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return fallback;
  return (*value)->boolean();
}

Result<std::optional<std::string>> JsonNode::optional_string(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::string>{};
  auto text = (*value)->string();
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::string(*text));
}

Result<std::optional<std::uint64_t>> JsonNode::optional_unsigned(std::string_view key) const {
  auto value = member(key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<std::uint64_t>{};
  auto number = (*value)->unsigned_integer();
  if (!number) return std::unexpected(number.error());
  return std::optional<std::uint64_t>(*number);
}

}  // namespace quistal::tokenizer
