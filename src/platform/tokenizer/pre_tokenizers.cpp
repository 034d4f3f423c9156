/*
 * Cuts the normalised text into the pieces that the model sees, using the rules read from the
 * tokenizer's JSON. The parser picks an implementation by type, and a sequence feeds the pieces of
 * one step into the next. Most implementations share one path: a helper passes added tokens
 * through untouched and hands the other pieces to a callback, which finds spans by pattern or by
 * character and lets split_piece fold them. The byte-level step also rewrites the text that it has
 * split, so a step after it sees mapped characters and not the original bytes.
 */
#include "platform/tokenizer/pre_tokenizers.h"

#include "platform/tokenizer/normalizers.h"
#include "platform/tokenizer/onig_regex.h"
#include "platform/tokenizer/unicode_text.h"

#include <array>

namespace quistal::tokenizer {
namespace {

// Replaces every piece that is not an added token by the pieces `split_one` makes of it.
template <typename SplitOne>
Result<void> split_each(std::vector<Piece>& pieces, SplitOne split_one) {
  // The new list replaces pieces only after the loop has finished. If split_one fails, added
  // tokens already passed have been moved out of pieces, so its contents must not be used after an
  // error.
  std::vector<Piece> result;
  result.reserve(pieces.size() * 2);
  for (Piece& piece : pieces) {
    if (piece.token) {
      result.push_back(std::move(piece));
      continue;
    }
    if (auto done = split_one(piece, result); !done) return done;
  }
  pieces = std::move(result);
  return {};
}

// Each character that satisfies is_delimiter is a match by itself; the behaviour then decides
// whether it is dropped, kept alone or joined to its neighbours.
template <typename Predicate>
Result<void> split_on_characters(std::vector<Piece>& pieces, Predicate is_delimiter, SplitBehavior behavior) {
  return split_each(pieces, [&](const Piece& piece, std::vector<Piece>& out) -> Result<void> {
    split_piece(piece, spans_of_characters(piece.text, is_delimiter), behavior, out);
    return {};
  });
}

// The order of steps matters, because each one splits what the previous one left. The first error
// ends the run.
class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> steps) : steps_(std::move(steps)) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    for (const auto& step : steps_) {
      if (auto done = step->pre_tokenize(pieces); !done) return done;
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> steps_;
};

// Works in two phases: split the real text, then map its bytes. The order cannot be swapped,
// because the pattern looks for real spaces, letters and digits. With the prefix space and the
// pattern on, "Hi you" becomes " Hi you", splits into " Hi" and " you", and ends as "ĠHi" and
// "Ġyou".
class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool add_prefix_space, std::optional<OnigRegex> split)
      : add_prefix_space_(add_prefix_space), split_(std::move(split)) {}

  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    auto split = split_each(pieces, [&](const Piece& original, std::vector<Piece>& out) -> Result<void> {
      Piece piece = original;
      // The prefix applies to every text piece and not only to the one at the start of the text.
      // An empty piece becomes a single space.
      if (add_prefix_space_ && !piece.text.starts_with(' ')) piece.text.insert(0, " ");
      if (!split_) {
        if (!piece.text.empty()) out.push_back(std::move(piece));
        return {};
      }
      auto matches = split_->find_all(piece.text);
      if (!matches) return std::unexpected(matches.error());
      // Isolated keeps gaps as well as matches, so no byte of the text is lost even where the
      // pattern does not match.
      split_piece(piece, spans_from_matches(piece.text, *matches), SplitBehavior::isolated, out);
      return {};
    });
    if (!split) return split;
    // Every byte of every piece becomes the printable character that stands for it.
    for (Piece& piece : pieces) {
      // Added tokens keep their text unmapped.
      if (piece.token) continue;
      std::string mapped;
      // Two bytes for each input byte is enough, since the mapped characters all lie below U+0800.
      mapped.reserve(piece.text.size() * 2);
      for (char byte : piece.text) mapped += byte_level_character(static_cast<unsigned char>(byte));
      piece.text = std::move(mapped);
    }
    return {};
  }

 private:
  bool add_prefix_space_;
  std::optional<OnigRegex> split_;
};

class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(OnigRegex pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}

  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [&](const Piece& piece, std::vector<Piece>& out) -> Result<void> {
      auto matches = pattern_.find_all(piece.text);
      if (!matches) return std::unexpected(matches.error());
      std::vector<Span> spans = spans_from_matches(piece.text, *matches);
      // Inverting makes the pattern describe the text between the matches as the delimiter. With
      // \d+ and the removed behaviour, "a12b" gives "a" and "b", or just "12" when inverted.
      if (invert_) invert(spans);
      split_piece(piece, spans, behavior_, out);
      return {};
    });
  }

 private:
  OnigRegex pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// The cases in which Metaspace puts its replacement in front of a piece; first limits it to the
// piece at the start of the text.
enum class PrependScheme { always, first, never };

// Turns spaces into a visible replacement character and cuts in front of it. With "_" as the
// replacement and the always scheme, "a b" becomes "_a_b" and then "_a" and "_b".
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  MetaspacePreTokenizer(char32_t replacement, PrependScheme scheme, bool split)
      : replacement_(replacement), scheme_(scheme), split_(split) {
    // The UTF-8 form is used to build and compare text, the code point to recognise delimiters
    // while splitting.
    unicode::append_utf8(replacement_text_, replacement);
  }

  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [&](const Piece& original, std::vector<Piece>& out) -> Result<void> {
      Piece piece{std::string(), original.at_text_start, std::nullopt};
      piece.text.reserve(original.text.size() + 8);
      // Going byte by byte works because 0x20 never occurs inside a multi-byte UTF-8 character.
      // Other white space, such as a tab, is left as it is.
      for (char ch : original.text) {
        if (ch == ' ') {
          piece.text += replacement_text_;
        } else {
          piece.text.push_back(ch);
        }
      }
      const bool prepend = scheme_ == PrependScheme::always || (scheme_ == PrependScheme::first && piece.at_text_start);
      // Runs after the replacement, so a text that began with a space already starts with the
      // character and gets no second one: " a" becomes "_a", not "__a".
      if (prepend && !piece.text.starts_with(replacement_text_)) piece.text.insert(0, replacement_text_);
      if (split_) {
        // Merging with the next part keeps the replacement at the front of its word. In a run of
        // several, only the last joins the word and the others become pieces of their own.
        split_piece(piece, spans_of_characters(piece.text, [&](char32_t c) { return c == replacement_; }),
                    SplitBehavior::merged_with_next, out);
      } else if (!piece.text.empty()) {
        out.push_back(std::move(piece));
      }
      return {};
    });
  }

 private:
  char32_t replacement_;
  std::string replacement_text_;
  PrependScheme scheme_;
  bool split_;
};

// White space goes first, then punctuation is cut out of what is left: "hi, you!" gives "hi," and
// "you!", and then "hi", ",", "you" and "!".
class BertPreTokenizer final : public PreTokenizer {
 public:
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    if (auto done = split_on_characters(pieces, unicode::is_whitespace, SplitBehavior::removed); !done) return done;
    return split_on_characters(pieces, unicode::is_bert_punctuation, SplitBehavior::isolated);
  }
};

// Splits into runs of word characters and runs of other non-space characters (the regular
// expression \w+|[^\w\s]+), dropping white space.
class WhitespacePreTokenizer final : public PreTokenizer {
 public:
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_each(pieces, [](const Piece& piece, std::vector<Piece>& out) -> Result<void> {
      enum class Kind { word, space, other };
      const auto kind_of = [](char32_t c) {
        if (unicode::is_word_character(c)) return Kind::word;
        if (unicode::is_whitespace(c)) return Kind::space;
        return Kind::other;
      };
      // Finds the runs by hand instead of through a regex. For "ab, c" the runs are (0,2), (2,3)
      // and (4,5).
      std::vector<std::pair<std::size_t, std::size_t>> matches;
      const std::string& text = piece.text;
      for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t begin = pos;
        const Kind kind = kind_of(unicode::next_code_point(text, pos));
        // next_code_point has already moved pos past the space, so continuing is enough to
        // advance.
        if (kind == Kind::space) continue;
        std::size_t end = pos;
        while (end < text.size()) {
          // The look-ahead uses its own position, so end stays behind the last character of the
          // run when the kind changes.
          std::size_t next = end;
          if (kind_of(unicode::next_code_point(text, next)) != kind) break;
          end = next;
        }
        matches.emplace_back(begin, end);
        pos = end;
      }
      std::vector<Span> spans = spans_from_matches(text, matches);
      // The runs are what must stay, but removed drops matches. After inverting, the white space
      // between the runs counts as the match and is dropped.
      invert(spans);
      split_piece(piece, spans, SplitBehavior::removed, out);
      return {};
    });
  }
};

// Unlike Whitespace, this leaves punctuation attached to its word: "hi, you" gives "hi," and
// "you".
class WhitespaceSplitPreTokenizer final : public PreTokenizer {
 public:
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_on_characters(pieces, unicode::is_whitespace, SplitBehavior::removed);
  }
};

class PunctuationPreTokenizer final : public PreTokenizer {
 public:
  explicit PunctuationPreTokenizer(SplitBehavior behavior) : behavior_(behavior) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_on_characters(pieces, unicode::is_bert_punctuation, behavior_);
  }

 private:
  SplitBehavior behavior_;
};

// For "a123" the individual form gives "a", "1", "2", "3" and the other gives "a", "123".
class DigitsPreTokenizer final : public PreTokenizer {
 public:
  explicit DigitsPreTokenizer(bool individual) : individual_(individual) {}
  Result<void> pre_tokenize(std::vector<Piece>& pieces) const override {
    return split_on_characters(pieces, unicode::is_numeric,
                               individual_ ? SplitBehavior::isolated : SplitBehavior::contiguous);
  }

 private:
  bool individual_;
};

// GPT-2's split into contractions, letter runs, digit runs, other runs and white space.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Reads the replacement character, the split flag and the two ways a file can state the prefix
// rule, and merges those two into one scheme.
Result<std::unique_ptr<PreTokenizer>> parse_metaspace(const JsonNode& node) {
  auto replacement = node.required_string("replacement");
  if (!replacement) return std::unexpected(replacement.error());
  std::size_t pos = 0;
  // next_code_point moves pos past one character, so pos equals the size only if the string holds
  // exactly one. The empty string is tested first so that nothing is decoded from it.
  const char32_t character = replacement->empty() ? 0 : unicode::next_code_point(*replacement, pos);
  if (replacement->empty() || pos != replacement->size()) {
    return std::unexpected(node.error("\"replacement\" must be a single character"));
  }
  auto add_prefix_space = node.member("add_prefix_space");
  auto scheme_name = node.optional_string("prepend_scheme");
  auto split = node.boolean_or("split", true);
  if (!add_prefix_space || !scheme_name || !split) {
    return std::unexpected(!add_prefix_space ? add_prefix_space.error()
                           : !scheme_name    ? scheme_name.error()
                                             : split.error());
  }
  // Stays empty when the file declares no scheme, which keeps a missing declaration apart from an
  // explicit "always" in the conflict check below.
  std::optional<PrependScheme> scheme;
  if (*scheme_name) {
    if (**scheme_name == "always") {
      scheme = PrependScheme::always;
    } else if (**scheme_name == "first") {
      scheme = PrependScheme::first;
    } else if (**scheme_name == "never") {
      scheme = PrependScheme::never;
    } else {
      return std::unexpected(node.error("unknown prepend_scheme \"" + **scheme_name + "\""));
    }
  }
  if (*add_prefix_space) {
    // Files written before "prepend_scheme" existed say "add_prefix_space" instead.
    auto add = (*add_prefix_space)->boolean();
    if (!add) return std::unexpected(add.error());
    // Only false has an effect: it forces never, and it is an error beside a declared "always" or
    // "first". True leaves the scheme as it is, even if that is never.
    if (!*add) {
      if (scheme && *scheme != PrependScheme::never) {
        return std::unexpected(node.error("add_prefix_space does not match declared prepend_scheme"));
      }
      scheme = PrependScheme::never;
    }
  }
  // With no scheme declared and no add_prefix_space of false, the prefix is always added.
  return std::unique_ptr<PreTokenizer>(
      std::make_unique<MetaspacePreTokenizer>(character, scheme.value_or(PrependScheme::always), *split));
}

}  // namespace

// Maps a byte to a character that can be shown. Bytes in the printable ranges keep their own code
// point; the other 68 take the code points from 256 up in byte order, so 0x00 becomes U+0100 and
// the space 0x20 becomes U+0120. No two bytes share a character, so the mapping can be reversed.
const std::string& byte_level_character(unsigned char byte) {
  // Never destroyed: a tokenizer may be in use on a run thread while the process exits.
  static const std::array<std::string, 256>* const table = [] {
    auto* characters_owner = new std::array<std::string, 256>();
    std::array<std::string, 256>& characters = *characters_owner;
    char32_t next_unprintable = 256;
    for (unsigned b = 0; b < 256; ++b) {
      const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      unicode::append_utf8(characters[b], printable ? static_cast<char32_t>(b) : next_unprintable++);
    }
    return characters_owner;
  }();
  return (*table)[byte];
}

// Chooses the implementation by type and checks its options while parsing, so a bad pattern or
// behaviour fails here and not during encoding. A Sequence calls this function again for each
// member, and nested sequences work the same way.
Result<std::unique_ptr<PreTokenizer>> parse_pre_tokenizer(const JsonNode& node) {
  auto type = node.type();
  if (!type) return std::unexpected(type.error());
  using Made = Result<std::unique_ptr<PreTokenizer>>;
  if (*type == "Sequence") {
    auto list = node.required("pretokenizers");
    if (!list) return std::unexpected(list.error());
    auto items = list->array();
    if (!items) return std::unexpected(items.error());
    std::vector<std::unique_ptr<PreTokenizer>> steps;
    std::size_t index = 0;
    for (simdjson::dom::element item : *items) {
      auto step = parse_pre_tokenizer(list->item(item, index++));
      if (!step) return std::unexpected(step.error());
      steps.push_back(std::move(*step));
    }
    return Made(std::make_unique<SequencePreTokenizer>(std::move(steps)));
  }
  if (*type == "ByteLevel") {
    // Both options count as true when the file leaves them out.
    auto add_prefix_space = node.boolean_or("add_prefix_space", true);
    auto use_regex = node.boolean_or("use_regex", true);
    if (!add_prefix_space || !use_regex) {
      return std::unexpected(!add_prefix_space ? add_prefix_space.error() : use_regex.error());
    }
    // Left empty when use_regex is false; the pre-tokenizer then maps the bytes of a piece without
    // cutting it.
    std::optional<OnigRegex> split;
    if (*use_regex) {
      auto compiled = OnigRegex::create(kByteLevelPattern);
      if (!compiled) return std::unexpected(node.error(compiled.error()));
      split = std::move(*compiled);
    }
    return Made(std::make_unique<ByteLevelPreTokenizer>(*add_prefix_space, std::move(split)));
  }
  if (*type == "Split") {
    // The pattern may be a literal or a regex; both arrive here as a compiled OnigRegex, so the
    // splitting code does not tell them apart.
    auto pattern = parse_pattern_member(node);
    if (!pattern) return std::unexpected(pattern.error());
    auto behavior_node = node.required("behavior");
    if (!behavior_node) return std::unexpected(behavior_node.error());
    auto behavior = parse_split_behavior(*behavior_node);
    if (!behavior) return std::unexpected(behavior.error());
    auto invert = node.boolean_or("invert", false);
    if (!invert) return std::unexpected(invert.error());
    return Made(std::make_unique<SplitPreTokenizer>(std::move(*pattern), *behavior, *invert));
  }
  if (*type == "Metaspace") return parse_metaspace(node);
  if (*type == "BertPreTokenizer") return Made(std::make_unique<BertPreTokenizer>());
  if (*type == "Whitespace") return Made(std::make_unique<WhitespacePreTokenizer>());
  if (*type == "WhitespaceSplit") return Made(std::make_unique<WhitespaceSplitPreTokenizer>());
  if (*type == "Punctuation") {
    auto behavior_node = node.member("behavior");
    if (!behavior_node) return std::unexpected(behavior_node.error());
    // The behaviour is optional for this type, unlike for Split, and isolated applies when it is
    // absent.
    SplitBehavior behavior = SplitBehavior::isolated;
    if (*behavior_node) {
      auto parsed = parse_split_behavior(**behavior_node);
      if (!parsed) return std::unexpected(parsed.error());
      behavior = *parsed;
    }
    return Made(std::make_unique<PunctuationPreTokenizer>(behavior));
  }
  if (*type == "Digits") {
    // By default a run of digits stays together as one piece.
    auto individual = node.boolean_or("individual_digits", false);
    if (!individual) return std::unexpected(individual.error());
    return Made(std::make_unique<DigitsPreTokenizer>(*individual));
  }
  // An unknown type fails the parse, because skipping it would change where the text is cut and so
  // which ids come out.
  return std::unexpected(node.error("unsupported pre-tokenizer type \"" + std::string(*type) + "\""));
}

}  // namespace quistal::tokenizer
