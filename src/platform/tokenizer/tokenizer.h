#pragma once
// The subword tokenizer: loads a tokenizer described by a "tokenizer.json" file (the format of
// the Hugging Face tokenizers library, whose encodings this reproduces id for id) and encodes
// one text into token ids, with the special tokens its post-processor adds, truncated and padded
// as configured.
//
// Supported: the BPE (byte-level, SentencePiece style with byte fallback), WordPiece and Unigram
// models; the normalisers Sequence, BertNormalizer, NFC, NFD, NFKC, NFKD, Lowercase,
// StripAccents, Replace, Prepend, Strip and Precompiled; the pre-tokenisers Sequence, ByteLevel,
// Split, Metaspace, BertPreTokenizer, Whitespace, WhitespaceSplit, Punctuation and Digits; the
// post-processors TemplateProcessing, BertProcessing, RobertaProcessing, ByteLevel and
// Sequence; added tokens. The decoder is not read. Anything else fails the load with a message
// that names it and its place in the file.
//
// Text that is not valid UTF-8 is not rejected: each ill-formed byte sequence is read as U+FFFD
// (the decoding a browser or node applies), and that text is encoded.
//
// Threads: `encode` and `token_to_id` are const and may run on several threads at once; the
// setters must not run concurrently with anything else on the same tokenizer. A tokenizer owns
// all it uses and may be moved between threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quistal::tokenizer {

struct TokenizerParts;

enum class TruncationStrategy { longest_first, only_first, only_second };
enum class Side { left, right };

struct Truncation {
  std::size_t max_length = 512;
  TruncationStrategy strategy = TruncationStrategy::longest_first;
  Side direction = Side::right;
  std::size_t stride = 0;
};

struct Padding {
  // Pad to this length; absent pads to the text's own length ("batch longest" of one text).
  std::optional<std::size_t> fixed_length;
  Side direction = Side::right;
  std::optional<std::size_t> pad_to_multiple_of;
  std::uint32_t pad_id = 0;
  std::uint32_t pad_type_id = 0;
  std::string pad_token = "[PAD]";
};

class Tokenizer {
 public:
  // Reads and parses a tokenizer.json file.
  [[nodiscard]] static std::expected<Tokenizer, std::string> from_file(const std::filesystem::path& path);
  // Parses a tokenizer.json document held in memory.
  [[nodiscard]] static std::expected<Tokenizer, std::string> from_json(std::string_view json);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The id of a token: an added token's, else the model vocabulary's.
  [[nodiscard]] std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  // Replaces the truncation, including one the file declared. Fails, changing nothing, when the
  // stride does not fit in the room left beside the special tokens.
  [[nodiscard]] std::expected<void, std::string> set_truncation(std::optional<Truncation> truncation);
  // Replaces the padding, including one the file declared.
  void set_padding(std::optional<Padding> padding);

  [[nodiscard]] const std::optional<Truncation>& truncation() const;
  [[nodiscard]] const std::optional<Padding>& padding() const;

  // Encodes one text with its special tokens, then truncates and pads it.
  [[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string> encode(std::string_view text) const;

 private:
  explicit Tokenizer(std::unique_ptr<TokenizerParts> parts);
  std::unique_ptr<TokenizerParts> parts_;
};

}  // namespace quistal::tokenizer
