#pragma once
// The regular expressions of tokenizer.json (Split and Replace patterns, the byte-level split),
// compiled with Oniguruma, the engine the reference tokenizer uses, with the same syntax and
// options, so that a pattern matches the same spans here as there.
//
// A compiled pattern is immutable and may be searched from several threads at once; copies
// share it.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quistal::tokenizer {

class OnigRegex {
 public:
  [[nodiscard]] static std::expected<OnigRegex, std::string> create(std::string_view pattern);

  // The pattern that matches `literal` exactly: every meta character escaped.
  [[nodiscard]] static std::string escape(std::string_view literal);

  // The successive non-overlapping matches in `text` as byte ranges, leftmost first. An empty
  // match right where the previous match ended is skipped, so the search always advances.
  [[nodiscard]] std::expected<std::vector<std::pair<std::size_t, std::size_t>>, std::string> find_all(
      std::string_view text) const;

 private:
  struct Compiled;
  explicit OnigRegex(std::shared_ptr<const Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace quistal::tokenizer
