/*
 * Turns the reference tokenizer's expected.json into plain structures that the tests compare
 * against, and formats texts and ids for failure messages. The file is read on the first call of
 * oracle_expectations(), and the result, good or bad, is shared by later calls. Lists of ids go
 * through read_id_lists and read_ids, which return errors as values; missing or mistyped fields
 * elsewhere throw simdjson_error, which becomes an error value at the same entry point. Entries
 * keep the order of the file, because the tests pair ids with texts by position.
 */
#include "oracle_expectations.h"

#include <simdjson.h>

#include <cstdio>

namespace quistal::tokenizer::testing {
namespace {

// Has three outcomes: a list of ids, an empty optional for JSON null (the reference could not
// encode the text), and an error for a malformed entry. Null therefore must not be reported as an
// error.
std::expected<std::optional<Ids>, std::string> read_ids(simdjson::dom::element element) {
  if (element.is_null()) return std::optional<Ids>{};
  simdjson::dom::array list;
  if (element.get_array().get(list) != simdjson::SUCCESS) return std::unexpected(std::string("ids: not an array"));
  Ids ids;
  for (simdjson::dom::element id : list) {
    std::uint64_t value = 0;
    if (id.get_uint64().get(value) != simdjson::SUCCESS) return std::unexpected(std::string("ids: not an integer"));
    ids.push_back(static_cast<std::uint32_t>(value));
  }
  return std::optional<Ids>(std::move(ids));
}

std::expected<std::vector<std::optional<Ids>>, std::string> read_id_lists(simdjson::dom::element element) {
  std::vector<std::optional<Ids>> lists;
  simdjson::dom::array array;
  if (element.get_array().get(array) != simdjson::SUCCESS) return std::unexpected(std::string("not an array"));
  for (simdjson::dom::element entry : array) {
    auto ids = read_ids(entry);
    // One bad entry fails the whole list; skipping it would shift the later ids onto the wrong
    // texts.
    if (!ids) return std::unexpected(ids.error());
    lists.push_back(std::move(*ids));
  }
  return lists;
}

std::string from_hex(std::string_view hex) {
  std::string bytes;
  // Two digits make one byte, so "c3bc" gives C3 BC. Writing the test as i + 1 < size ignores an
  // odd last digit and avoids the wrap-around of size - 1 on empty input.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

std::expected<OracleExpectations, std::string> load() {
  const std::string path = std::string(QUISTAL_TOKENIZER_ORACLE_DIR) + "/expected.json";
  simdjson::padded_string json;
  if (simdjson::padded_string::load(path).get(json) != simdjson::SUCCESS) return std::unexpected("cannot read " + path);
  // The parser owns the parsed document that the elements point into, so it has to outlive them,
  // and strings are copied into std::string before load returns.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json).get(root) != simdjson::SUCCESS) return std::unexpected(path + " is not valid JSON");

  OracleExpectations expectations;
  for (simdjson::dom::element entry : root["texts"].get_array()) {
    std::string_view text;
    // JSON text has to be valid Unicode, so corpus entries with ill-formed bytes come as "hex"
    // instead. An entry with neither field throws.
    if (entry["text"].get_string().get(text) == simdjson::SUCCESS) {
      expectations.texts.emplace_back(text);
    } else {
      expectations.texts.push_back(from_hex(entry["hex"].get_string().value()));
    }
  }
  for (simdjson::dom::element entry : root["cases"].get_array()) {
    OracleCase oracle_case;
    oracle_case.name = std::string(entry["name"].get_string().value());
    oracle_case.path = std::string(entry["path"].get_string().value());
    oracle_case.pad_id = static_cast<std::uint32_t>(entry["pad_id"].get_uint64().value());
    auto ids = read_id_lists(entry["ids"].value());
    // The case name is put in front because the messages of read_id_lists do not say which
    // tokenizer they concern.
    if (!ids) return std::unexpected(oracle_case.name + ": " + ids.error());
    oracle_case.ids = std::move(*ids);
    for (simdjson::dom::element run : entry["configured"].get_array()) {
      auto run_ids = read_id_lists(run["ids"].value());
      if (!run_ids) return std::unexpected(oracle_case.name + ": " + run_ids.error());
      oracle_case.configured.push_back(
          ConfiguredRun{static_cast<std::size_t>(run["max_length"].get_uint64().value()), std::move(*run_ids)});
    }
    for (simdjson::dom::element probe : entry["tokens"].get_array()) {
      TokenProbe token{std::string(probe["token"].get_string().value()), std::nullopt};
      std::uint64_t id = 0;
      // A null id is not an error: the probe keeps an empty id, which says that the reference does
      // not know the token.
      if (probe["id"].get_uint64().get(id) == simdjson::SUCCESS) token.id = static_cast<std::uint32_t>(id);
      oracle_case.tokens.push_back(std::move(token));
    }
    expectations.cases.push_back(std::move(oracle_case));
  }
  return expectations;
}

}  // namespace

// Gives the first case of that name, or null if there is none. The pointer leads into cases and
// holds as long as that vector is not changed.
const OracleCase* OracleExpectations::find(const std::string& name) const {
  for (const OracleCase& oracle_case : cases) {
    if (oracle_case.name == name) return &oracle_case;
  }
  return nullptr;
}

const std::expected<OracleExpectations, std::string>& oracle_expectations() {
  // Initialisation of a function-local static is thread-safe and runs once, so a failed load is
  // remembered and not tried again.
  static const std::expected<OracleExpectations, std::string> expectations = [] {
    try {
      return load();
    } catch (const simdjson::simdjson_error& error) {
      return std::expected<OracleExpectations, std::string>(
          std::unexpected(std::string("malformed expected.json: ") + error.what()));
    }
  }();
  return expectations;
}

std::string describe_text(const std::string& text) {
  std::string out = "\"";
  // The bytes are taken as unsigned char because 0x80 and above could be negative as plain char,
  // would pass the test for < 0x20 and be escaped. A tab comes out as \x09, while UTF-8 bytes pass
  // through.
  for (unsigned char ch : text.substr(0, 80)) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += static_cast<char>(ch);
    } else if (ch < 0x20 || ch == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", ch);
      out += escaped;
    } else {
      out += static_cast<char>(ch);
    }
  }
  // The cut is at 80 bytes and may split a character; the size given is that of the whole text.
  out += text.size() > 80 ? "\"... (" + std::to_string(text.size()) + " bytes)" : "\"";
  return out;
}

std::string describe_ids(const std::optional<Ids>& ids) {
  // Keeps a failed encoding apart from an empty one, which prints as [].
  if (!ids) return "(encoding fails)";
  std::string out = "[";
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string((*ids)[i]);
  }
  return out + "]";
}

}  // namespace quistal::tokenizer::testing
