#pragma once
// The encodings the reference tokenizer produced (tests/tokenizer-oracle/generate.mjs) for the
// corpus, read from the build's oracle folder.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quistal::tokenizer::testing {

using Ids = std::vector<std::uint32_t>;

struct ConfiguredRun {
  std::size_t max_length = 0;
  std::vector<std::optional<Ids>> ids;  // per text; absent where the reference failed
};

struct TokenProbe {
  std::string token;
  std::optional<std::uint32_t> id;
};

struct OracleCase {
  std::string name;
  std::string path;
  std::uint32_t pad_id = 0;
  std::vector<std::optional<Ids>> ids;
  std::vector<ConfiguredRun> configured;
  std::vector<TokenProbe> tokens;
};

struct OracleExpectations {
  std::vector<std::string> texts;  // raw bytes, invalid UTF-8 included
  std::vector<OracleCase> cases;

  [[nodiscard]] const OracleCase* find(const std::string& name) const;
};

// Loaded once per process.
[[nodiscard]] const std::expected<OracleExpectations, std::string>& oracle_expectations();

// A short printable form of a text for failure messages.
[[nodiscard]] std::string describe_text(const std::string& text);
[[nodiscard]] std::string describe_ids(const std::optional<Ids>& ids);

}  // namespace quistal::tokenizer::testing
