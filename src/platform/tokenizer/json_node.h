#pragma once
// Typed reading of the parsed tokenizer.json document: each value knows its path in the
// document ("normalizer.normalizers[1].pattern"), so that every loading error names the place
// that is wrong. A node refers into the parser that produced it and lives no longer than it.
// Used only while a tokenizer is loaded, on the loading thread.

#include <simdjson.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quistal::tokenizer {

template <typename T>
using Result = std::expected<T, std::string>;

class JsonNode {
 public:
  JsonNode(simdjson::dom::element element, std::string path) : element_(element), path_(std::move(path)) {}

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] simdjson::dom::element element() const { return element_; }
  [[nodiscard]] bool is_null() const { return element_.is_null(); }

  [[nodiscard]] Result<std::string_view> string() const;
  [[nodiscard]] Result<bool> boolean() const;
  [[nodiscard]] Result<std::uint64_t> unsigned_integer() const;
  [[nodiscard]] Result<double> number() const;
  [[nodiscard]] Result<simdjson::dom::array> array() const;
  [[nodiscard]] Result<simdjson::dom::object> object() const;

  // The member `key` of an object; absent or null answers nothing. Fails when this is no object.
  [[nodiscard]] Result<std::optional<JsonNode>> member(std::string_view key) const;
  // The member `key`, which must be present and not null.
  [[nodiscard]] Result<JsonNode> required(std::string_view key) const;
  [[nodiscard]] Result<std::string_view> required_string(std::string_view key) const;
  [[nodiscard]] Result<bool> required_boolean(std::string_view key) const;
  [[nodiscard]] Result<std::uint64_t> required_unsigned(std::string_view key) const;
  // The member `key` or `fallback` when it is absent or null.
  [[nodiscard]] Result<bool> boolean_or(std::string_view key, bool fallback) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view key) const;

  // The "type" member of a component object.
  [[nodiscard]] Result<std::string_view> type() const { return required_string("type"); }

  [[nodiscard]] JsonNode item(simdjson::dom::element element, std::size_t index) const {
    return JsonNode(element, path_ + "[" + std::to_string(index) + "]");
  }

  // "<path>: <problem>", the form of every loading error.
  [[nodiscard]] std::string error(std::string_view problem) const;

 private:
  simdjson::dom::element element_;
  std::string path_;
};

}  // namespace quistal::tokenizer
