/*
 * Loads a tokenizer.json document into a set of components and runs text through them to produce
 * token ids. Both loading routes end in the same parser, which builds the model and normaliser
 * before the added vocabulary that depends on them. Encoding repairs the UTF-8, separates added
 * tokens, pre-tokenises, runs the model, truncates, adds special tokens and finally pads.
 * Truncation and padding settings live beside the components and can be replaced after loading.
 * Nothing here locks, so the setters must not run while another thread is encoding.
 */
#include "platform/tokenizer/tokenizer.h"

#include "platform/tokenizer/added_vocabulary.h"
#include "platform/tokenizer/json_node.h"
#include "platform/tokenizer/models.h"
#include "platform/tokenizer/normalizers.h"
#include "platform/tokenizer/post_processors.h"
#include "platform/tokenizer/pre_tokenizers.h"
#include "platform/tokenizer/unicode_text.h"

#include <simdjson.h>

#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace quistal::tokenizer {

// Everything a tokenizer owns. The normaliser, pre-tokeniser and post-processor may be null, and
// their step is then skipped or handled without them; the model is required.
struct TokenizerParts {
  std::unique_ptr<Model> model;
  std::unique_ptr<Normalizer> normalizer;
  std::unique_ptr<PreTokenizer> pre_tokenizer;
  std::unique_ptr<PostProcessor> post_processor;
  // Optional only because it is built after the model and normaliser. `parse_document` fills it
  // before returning, and `encode` and `token_to_id` dereference it without a check.
  std::optional<AddedVocabulary> added;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  std::size_t added_special_tokens() const { return post_processor ? post_processor->added_tokens() : 0; }
};

namespace {

Result<Side> parse_side(const JsonNode& node) {
  auto name = node.string();
  if (!name) return std::unexpected(name.error());
  if (*name == "Right") return Side::right;
  if (*name == "Left") return Side::left;
  return std::unexpected(node.error("expected \"Left\" or \"Right\""));
}

// Reads the fields first and then reports the first failure in the order maximum length, stride,
// strategy, direction. Absent fields keep the defaults of `Truncation`, apart from the stride,
// which becomes 0.
Result<Truncation> parse_truncation(const JsonNode& node) {
  Truncation truncation;
  auto max_length = node.optional_unsigned("max_length");
  auto stride = node.optional_unsigned("stride");
  auto strategy = node.optional_string("strategy");
  auto direction = node.member("direction");
  if (!max_length || !stride || !strategy || !direction) {
    return std::unexpected(!max_length ? max_length.error()
                           : !stride   ? stride.error()
                           : !strategy ? strategy.error()
                                       : direction.error());
  }
  truncation.max_length = max_length->value_or(truncation.max_length);
  truncation.stride = stride->value_or(0);
  // The outer layer of `strategy` holds a read error, already ruled out above, and the inner one
  // says whether the field was present. Hence one star to test it and two to reach the text.
  if (*strategy) {
    if (**strategy == "LongestFirst") {
      truncation.strategy = TruncationStrategy::longest_first;
    } else if (**strategy == "OnlyFirst") {
      truncation.strategy = TruncationStrategy::only_first;
    } else if (**strategy == "OnlySecond") {
      truncation.strategy = TruncationStrategy::only_second;
    } else {
      return std::unexpected(node.error("unknown truncation strategy \"" + **strategy + "\""));
    }
  }
  if (*direction) {
    auto side = parse_side(**direction);
    if (!side) return std::unexpected(side.error());
    truncation.direction = *side;
  }
  return truncation;
}

Result<Padding> parse_padding(const JsonNode& node) {
  Padding padding;
  auto strategy = node.required("strategy");
  if (!strategy) return std::unexpected(strategy.error());
  std::string_view name;
  // The strategy has two shapes: the string "BatchLongest", which leaves `fixed_length` unset so
  // that `pad` starts from the text's own length, or an object such as {"Fixed": 128}.
  if (strategy->element().get_string().get(name) == simdjson::SUCCESS) {
    if (name != "BatchLongest") return std::unexpected(strategy->error("unknown padding strategy \"" + std::string(name) + "\""));
  } else {
    auto fixed = strategy->required_unsigned("Fixed");
    if (!fixed) return std::unexpected(fixed.error());
    padding.fixed_length = *fixed;
  }
  auto direction = node.member("direction");
  auto multiple = node.optional_unsigned("pad_to_multiple_of");
  auto pad_id = node.optional_unsigned("pad_id");
  auto pad_type_id = node.optional_unsigned("pad_type_id");
  auto pad_token = node.optional_string("pad_token");
  if (!direction || !multiple || !pad_id || !pad_type_id || !pad_token) {
    return std::unexpected(!direction     ? direction.error()
                           : !multiple    ? multiple.error()
                           : !pad_id      ? pad_id.error()
                           : !pad_type_id ? pad_type_id.error()
                                          : pad_token.error());
  }
  if (*direction) {
    auto side = parse_side(**direction);
    if (!side) return std::unexpected(side.error());
    padding.direction = *side;
  }
  padding.pad_to_multiple_of = *multiple;
  padding.pad_id = static_cast<std::uint32_t>(pad_id->value_or(0));
  padding.pad_type_id = static_cast<std::uint32_t>(pad_type_id->value_or(0));
  padding.pad_token = pad_token->value_or("[PAD]");
  return padding;
}

// Parses the component under `key` with `parse`, or leaves `target` empty when it is absent.
template <typename T, typename Parse>
Result<void> parse_component(const JsonNode& root, std::string_view key, Parse parse, std::unique_ptr<T>& target) {
  auto node = root.member(key);
  if (!node) return std::unexpected(node.error());
  if (!*node) return {};
  auto parsed = parse(**node);
  if (!parsed) return std::unexpected(parsed.error());
  target = std::move(*parsed);
  return {};
}

// `json` must be followed by simdjson::SIMDJSON_PADDING readable bytes.
Result<std::unique_ptr<TokenizerParts>> parse_document(std::string_view json) {
  // Elements refer to memory owned by this parser, which goes away on return, so the finished
  // parts must not keep any JSON node.
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  // The final `false` tells simdjson not to copy the input into a padded buffer of its own, which
  // is why the caller has to supply the padding.
  if (auto error = parser.parse(reinterpret_cast<const std::uint8_t*>(json.data()), json.size(), false).get(document);
      error != simdjson::SUCCESS) {
    return std::unexpected("not valid JSON: " + std::string(simdjson::error_message(error)));
  }
  const JsonNode root(document, "");
  if (!document.is_object()) return std::unexpected(std::string("the document is not a JSON object"));

  auto parts = std::make_unique<TokenizerParts>();
  // The model comes first because the added vocabulary is resolved against it, and a document
  // without one is refused.
  auto model_node = root.required("model");
  if (!model_node) return std::unexpected(model_node.error());
  auto model = parse_model(*model_node);
  if (!model) return std::unexpected(model.error());
  parts->model = std::move(*model);

  if (auto done = parse_component(root, "normalizer", parse_normalizer, parts->normalizer); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = parse_component(root, "pre_tokenizer", parse_pre_tokenizer, parts->pre_tokenizer); !done) {
    return std::unexpected(done.error());
  }
  if (auto done = parse_component(root, "post_processor", parse_post_processor, parts->post_processor); !done) {
    return std::unexpected(done.error());
  }

  // Without an "added_tokens" member the list stays empty, but the vocabulary is still created, so
  // later code can rely on it.
  std::vector<AddedToken> added_tokens;
  auto added_node = root.member("added_tokens");
  if (!added_node) return std::unexpected(added_node.error());
  if (*added_node) {
    auto parsed = parse_added_tokens(**added_node);
    if (!parsed) return std::unexpected(parsed.error());
    added_tokens = std::move(*parsed);
  }
  // The normaliser pointer is null when the document declares none, so this call must come after
  // the normaliser has been parsed.
  auto added = AddedVocabulary::create(added_tokens, *parts->model, parts->normalizer.get());
  if (!added) return std::unexpected(added.error());
  parts->added = std::move(*added);

  auto truncation_node = root.member("truncation");
  if (!truncation_node) return std::unexpected(truncation_node.error());
  if (*truncation_node) {
    auto truncation = parse_truncation(**truncation_node);
    if (!truncation) return std::unexpected(truncation.error());
    parts->truncation = *truncation;
  }
  auto padding_node = root.member("padding");
  if (!padding_node) return std::unexpected(padding_node.error());
  if (*padding_node) {
    auto padding = parse_padding(**padding_node);
    if (!padding) return std::unexpected(padding.error());
    parts->padding = std::move(*padding);
  }
  return parts;
}

// Zero-filled memory whose pages are mapped up front.
struct PopulatedBuffer {
  explicit PopulatedBuffer(std::size_t bytes) : size(bytes) {
    // Anonymous mappings start zeroed, so the padding behind the file's content is zero without a
    // separate fill. MAP_POPULATE is specific to Linux.
    void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    // A failed mapping becomes a null pointer, which the caller must test before use; `errno`
    // still tells the cause.
    data = mapping == MAP_FAILED ? nullptr : static_cast<char*>(mapping);
  }
  ~PopulatedBuffer() {
    if (data != nullptr) ::munmap(data, size);
  }
  // A copy would unmap the same pages a second time in its destructor.
  PopulatedBuffer(const PopulatedBuffer&) = delete;
  PopulatedBuffer& operator=(const PopulatedBuffer&) = delete;

  std::size_t size;
  char* data;
};

// The direction names the side that loses ids. Cutting 1 2 3 4 5 to three leaves 1 2 3 for right
// and 3 4 5 for left.
void truncate_to(std::vector<std::uint32_t>& ids, std::size_t length, Side direction) {
  if (ids.size() <= length) return;
  if (direction == Side::right) {
    ids.resize(length);
  } else {
    ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(length));
  }
}

// Truncation of a single text to `max_length` ids (the special tokens already set aside).
Result<void> truncate(std::vector<std::uint32_t>& ids, std::size_t max_length, const Truncation& truncation) {
  // This comes before the strategy check, so a limit of zero empties the ids even under
  // `only_second`.
  if (max_length == 0) {
    ids.clear();
    return {};
  }
  // Text that already fits succeeds under every strategy; `only_second` fails only when something
  // would have to be cut.
  if (ids.size() <= max_length) return {};
  if (truncation.strategy == TruncationStrategy::only_second) {
    return std::unexpected(std::string("truncation of the second sequence was asked for, but there is only one"));
  }
  // With a single text, `longest_first` and `only_first` amount to the same cut.
  truncate_to(ids, max_length, truncation.direction);
  return {};
}

// Works out a target length, then fills up to it. Ids already at or beyond the target are left
// alone, so padding never shortens.
void pad(std::vector<std::uint32_t>& ids, const Padding& padding) {
  std::size_t length = padding.fixed_length.value_or(ids.size());
  // A multiple of zero is ignored, which also avoids dividing by zero. Rounding applies to a fixed
  // length too: 10 ids with a multiple of 8 become 16, and a fixed length of 20 becomes 24.
  if (padding.pad_to_multiple_of && *padding.pad_to_multiple_of > 0 && length % *padding.pad_to_multiple_of != 0) {
    length += *padding.pad_to_multiple_of - length % *padding.pad_to_multiple_of;
  }
  if (ids.size() >= length) return;
  const std::size_t missing = length - ids.size();
  if (padding.direction == Side::right) {
    ids.insert(ids.end(), missing, padding.pad_id);
  } else {
    ids.insert(ids.begin(), missing, padding.pad_id);
  }
}

}  // namespace

Tokenizer::Tokenizer(std::unique_ptr<TokenizerParts> parts) : parts_(std::move(parts)) {}
// The moves and the destructor are defaulted here, where `TokenizerParts` is a complete type,
// because deleting it through a `unique_ptr` needs the full definition.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// Reads the whole file into a padded buffer and parses it there. The file and the buffer are
// released on every return path, and parse errors get the path as a prefix.
std::expected<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  std::error_code size_error;
  // On failure this holds a meaningless huge number, so the error must be checked before the size
  // is used.
  const auto size = static_cast<std::size_t>(std::filesystem::file_size(path, size_error));
  if (size_error) return std::unexpected("cannot read " + path.string() + ": " + size_error.message());
  // Tokenizer files run to tens of megabytes: mapping the buffer's pages in one call, rather than
  // faulting them in one by one as the read fills them, saves a good share of the load time.
  const PopulatedBuffer buffer(size + simdjson::SIMDJSON_PADDING);
  if (buffer.data == nullptr) return std::unexpected("cannot read " + path.string() + ": " + std::strerror(errno));
  char* content = buffer.data;
  // A short count without a stream error means the file shrank after its size was taken. An empty
  // file passes this test and is then refused as invalid JSON.
  if (std::fread(content, 1, size, file.get()) != size) {
    return std::unexpected("cannot read " + path.string() + ": " +
                           (std::ferror(file.get()) ? std::strerror(errno) : "the file changed while being read"));
  }
  auto parts = parse_document(std::string_view(content, size));
  if (!parts) return std::unexpected(path.string() + ": " + parts.error());
  return Tokenizer(std::move(*parts));
}

std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json) {
  // Copies the text and appends the padding, so callers may pass any view.
  const simdjson::padded_string padded(json);
  auto parts = parse_document(std::string_view(padded.data(), padded.size()));
  if (!parts) return std::unexpected(parts.error());
  return Tokenizer(std::move(*parts));
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are asked first, so their id wins when the model knows the same text.
  if (auto id = parts_->added->token_to_id(token)) return id;
  return parts_->model->token_to_id(token);
}

// Checks the stride against the room left beside the special tokens before storing anything, so a
// refused setting leaves the previous one in force. An empty optional turns truncation off.
std::expected<void, std::string> Tokenizer::set_truncation(std::optional<Truncation> truncation) {
  if (truncation) {
    const std::size_t added = parts_->added_special_tokens();
    // With fewer room than special tokens the reference gives up truncating altogether, so no
    // stride can be too large then.
    if (truncation->max_length >= added && truncation->max_length - added < truncation->stride) {
      return std::unexpected("truncation stride " + std::to_string(truncation->stride) +
                             " does not fit in the maximum length " + std::to_string(truncation->max_length) +
                             " less the " + std::to_string(added) + " special tokens");
    }
  }
  parts_->truncation = truncation;
  return {};
}

// An empty optional turns padding off; the change applies from the next `encode`.
void Tokenizer::set_padding(std::optional<Padding> padding) { parts_->padding = std::move(padding); }

const std::optional<Truncation>& Tokenizer::truncation() const { return parts_->truncation; }
const std::optional<Padding>& Tokenizer::padding() const { return parts_->padding; }

// Runs one text through every stage in a fixed order and returns the first error met, in which
// case no partial ids come back.
std::expected<std::vector<std::uint32_t>, std::string> Tokenizer::encode(std::string_view text) const {
  const std::string valid = unicode::to_valid_utf8(text);
  auto pieces = parts_->added->extract_and_normalize(valid, parts_->normalizer.get());
  if (!pieces) return std::unexpected(pieces.error());
  if (parts_->pre_tokenizer) {
    if (auto done = parts_->pre_tokenizer->pre_tokenize(*pieces); !done) return std::unexpected(done.error());
  }
  std::vector<std::uint32_t> ids;
  // Only a capacity guess of one id per two bytes, plus a few for special tokens: 100 bytes
  // reserve 58 places.
  ids.reserve(valid.size() / 2 + 8);
  for (const Piece& piece : *pieces) {
    // Pieces already recognised as added tokens carry their id and bypass the model; the others
    // append their ids in text order.
    if (piece.token) {
      ids.push_back(*piece.token);
    } else if (auto done = parts_->model->tokenize(piece.text, ids); !done) {
      return std::unexpected(done.error());
    }
  }

  if (const auto& truncation = parts_->truncation) {
    const std::size_t added = parts_->added_special_tokens();
    // Room is kept for the special tokens. When they alone exceed the maximum, the reference's
    // unsigned subtraction wraps around and nothing is truncated; the same happens here.
    if (truncation->max_length >= added) {
      // With a maximum of 8 and 2 special tokens the text is cut to 6 ids, and the post-processor
      // then brings the total back to 8.
      if (auto done = truncate(ids, truncation->max_length - added, *truncation); !done) {
        return std::unexpected(done.error());
      }
    }
  }
  // This has to follow truncation, or the cut could remove the special tokens it adds.
  if (parts_->post_processor) parts_->post_processor->process(ids);
  // Padding comes last so that the target length counts the special tokens as well.
  if (parts_->padding) pad(ids, *parts_->padding);
  return ids;
}

}  // namespace quistal::tokenizer
