// quistal-tokenize TOKENIZER_JSON TEXT [--max-length N]
//
// Prints one line, a JSON array of token ids. Without --max-length: the ids of TEXT with the
// special tokens the file declares (and any truncation or padding it declares). With it: the
// ids exactly as the text encoder receives them, i.e. truncated to N (longest first, on the
// right, stride 0), padded on the right to N with "<pad>" (id 0 when the vocabulary lacks it),
// then cut to N and filled with zeros up to N. Errors go to standard error with exit code 1.
#include "platform/tokenizer/tokenizer.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kLargestMaxLength = 1 << 20;

int fail(const std::string& message) {
  std::fprintf(stderr, "quistal-tokenize: %s\n", message.c_str());
  return 1;
}

std::optional<std::size_t> parse_length(std::string_view text) {
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == 0 || value > kLargestMaxLength) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace quistal::tokenizer;
  std::vector<std::string_view> positional;
  std::optional<std::size_t> max_length;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::optional<std::string_view> value;
    if (arg == "--max-length") {
      if (i + 1 >= argc) return fail("--max-length needs a value");
      value = argv[++i];
    } else if (arg.starts_with("--max-length=")) {
      value = arg.substr(std::string_view("--max-length=").size());
    } else {
      positional.push_back(arg);
      continue;
    }
    max_length = parse_length(*value);
    if (!max_length) {
      return fail("--max-length must be an integer from 1 to " + std::to_string(kLargestMaxLength) + ", not \"" +
                  std::string(*value) + "\"");
    }
  }
  if (positional.size() != 2) {
    std::fprintf(stderr, "usage: quistal-tokenize TOKENIZER_JSON TEXT [--max-length N]\n");
    return 1;
  }

  auto tokenizer = Tokenizer::from_file(std::string(positional[0]));
  if (!tokenizer) return fail(tokenizer.error());
  if (max_length) {
    // The text encoder's set-up, replacing whatever the file declares.
    if (auto done = tokenizer->set_truncation(Truncation{*max_length, TruncationStrategy::longest_first, Side::right, 0});
        !done) {
      return fail(done.error());
    }
    tokenizer->set_padding(Padding{*max_length, Side::right, std::nullopt, tokenizer->token_to_id("<pad>").value_or(0),
                                   0, "<pad>"});
  }
  auto ids = tokenizer->encode(positional[1]);
  if (!ids) return fail(ids.error());
  if (max_length) {
    // Special tokens alone may outnumber N; the encoder's input has exactly N ids.
    ids->resize(*max_length, 0);
  }

  std::string line = "[";
  for (std::size_t i = 0; i < ids->size(); ++i) {
    if (i > 0) line += ',';
    line += std::to_string((*ids)[i]);
  }
  line += "]\n";
  if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0) return fail("cannot write the ids");
  return 0;
}
