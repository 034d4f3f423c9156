/*
 * Rewrites a piece's text before it is split and encoded, by steps built from the JSON
 * description. parse_normalizer() maps each "type" to a class and calls itself for a sequence,
 * whose steps then work one after another on the same Piece. Besides the text, the steps share the
 * at_text_start flag: those that remove the leading characters clear it, and none sets it again,
 * so the order of steps affects both. Most build the new text apart and assign it at the end.
 */
#include "platform/tokenizer/normalizers.h"

#include "platform/tokenizer/onig_regex.h"
#include "platform/tokenizer/precompiled_charsmap.h"
#include "platform/tokenizer/unicode_text.h"

#include <vector>

namespace quistal::tokenizer {
namespace {

// Keeps the characters that satisfy `keep`. Removing the leading character moves the piece's
// first character away from the start of the original text.
template <typename Keep>
void filter_characters(Piece& piece, Keep keep) {
  std::string out;
  out.reserve(piece.text.size());
  bool removed_before_first = false;
  for (std::size_t pos = 0; pos < piece.text.size();) {
    const std::size_t begin = pos;
    const char32_t c = unicode::next_code_point(piece.text, pos);
    if (keep(c)) {
      out.append(piece.text, begin, pos - begin);
    } else if (out.empty()) {
      // An empty `out` means that no character has been kept yet, so this one stood before the
      // first survivor. Dropping the first character of "xab" clears the flag; dropping the x of
      // "axb" doesn't. A piece that loses all its characters clears it too.
      removed_before_first = true;
    }
  }
  if (removed_before_first) piece.at_text_start = false;
  piece.text = std::move(out);
}

// Builds a new string instead of editing in place, because the lower-case form of a character can
// take a different number of bytes.
void lowercase(Piece& piece) {
  std::string out;
  out.reserve(piece.text.size());
  for (std::size_t pos = 0; pos < piece.text.size();) {
    unicode::append_lowercase(out, unicode::next_code_point(piece.text, pos));
  }
  piece.text = std::move(out);
}

// Stops at the first failing step and returns its error; the piece then keeps the changes of the
// steps before it. Without steps, the text stays as it is.
class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> steps) : steps_(std::move(steps)) {}
  Result<void> normalize(Piece& piece) const override {
    for (const auto& step : steps_) {
      if (auto done = step->normalize(piece); !done) return done;
    }
    return {};
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> steps_;
};

// Applies up to four rewrites in a fixed order: cleaning, spacing of ideographs, accent removal,
// lower-casing. Each one reads the text left by the one before.
class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool clean_text, bool handle_chinese_chars, bool strip_accents, bool lowercase)
      : clean_text_(clean_text),
        handle_chinese_chars_(handle_chinese_chars),
        strip_accents_(strip_accents),
        lowercase_(lowercase) {}

  Result<void> normalize(Piece& piece) const override {
    if (clean_text_) {
      filter_characters(piece, [](char32_t c) { return c != 0 && c != 0xFFFD && !unicode::is_bert_control(c); });
      std::string out;
      out.reserve(piece.text.size());
      for (std::size_t pos = 0; pos < piece.text.size();) {
        const std::size_t begin = pos;
        const char32_t c = unicode::next_code_point(piece.text, pos);
        // Each whitespace character becomes one plain space; runs aren't shortened.
        if (unicode::is_bert_whitespace(c)) {
          out.push_back(' ');
        } else {
          out.append(piece.text, begin, pos - begin);
        }
      }
      piece.text = std::move(out);
    }
    if (handle_chinese_chars_) {
      std::string out;
      // Each ideograph adds two bytes, so the extra 8 leave room for four of them before the
      // string may have to grow.
      out.reserve(piece.text.size() + 8);
      for (std::size_t pos = 0; pos < piece.text.size();) {
        const std::size_t begin = pos;
        const char32_t c = unicode::next_code_point(piece.text, pos);
        if (unicode::is_cjk_ideograph(c)) {
          // Both sides get a space, even between neighbours, so two adjacent ideographs end up
          // with two spaces between them. The leading space doesn't touch at_text_start.
          out.push_back(' ');
          out.append(piece.text, begin, pos - begin);
          out.push_back(' ');
        } else {
          out.append(piece.text, begin, pos - begin);
        }
      }
      piece.text = std::move(out);
    }
    if (strip_accents_) {
      // Decomposing first is what makes the filter work: a precomposed é becomes e followed by
      // U+0301, and only then is there a separate mark to drop. The text isn't recomposed
      // afterwards.
      piece.text = unicode::normalize(piece.text, unicode::NormalizationForm::nfd);
      filter_characters(piece, [](char32_t c) { return !unicode::is_nonspacing_mark(c); });
    }
    if (lowercase_) lowercase(piece);
    return {};
  }

 private:
  bool clean_text_;
  bool handle_chinese_chars_;
  bool strip_accents_;
  bool lowercase_;
};

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(unicode::NormalizationForm form) : form_(form) {}
  Result<void> normalize(Piece& piece) const override {
    piece.text = unicode::normalize(piece.text, form_);
    return {};
  }

 private:
  unicode::NormalizationForm form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  Result<void> normalize(Piece& piece) const override {
    lowercase(piece);
    return {};
  }
};

// Drops marks that already stand as separate characters. It doesn't decompose, so a precomposed é
// passes unchanged unless an earlier step, such as NFD, has split it.
class StripAccentsNormalizer final : public Normalizer {
 public:
  Result<void> normalize(Piece& piece) const override {
    filter_characters(piece, [](char32_t c) { return !unicode::is_combining_mark(c); });
    return {};
  }
};

// Replaces each match with fixed text. The content is inserted literally, with no references to
// groups of the pattern.
class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(OnigRegex pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}

  Result<void> normalize(Piece& piece) const override {
    auto matches = pattern_.find_all(piece.text);
    if (!matches) return std::unexpected(matches.error());
    if (matches->empty()) return {};
    std::string out;
    out.reserve(piece.text.size());
    std::size_t previous = 0;
    // The offsets refer to the unchanged piece.text, so the result grows in `out` while the gaps
    // between matches are copied over. For "a b" with " " replaced by "_", this yields "a", "_"
    // and, after the loop, "b".
    for (const auto& [begin, end] : *matches) {
      out.append(piece.text, previous, begin - previous);
      out += content_;
      previous = end;
    }
    out.append(piece.text, previous, std::string::npos);
    // Text inserted for a match takes the place of the match's last character; only a
    // one-character match at the very start keeps the piece anchored there.
    const auto& [first_begin, first_end] = matches->front();
    // Needs the old text and so must run before the assignment below. Replacing one leading space
    // by "_" keeps the flag; replacing two matched as one, or deleting the space with empty
    // content, clears it. An empty match at offset 0 leaves it alone.
    if (first_begin == 0 && first_end > 0 &&
        (content_.empty() || unicode::count_code_points(std::string_view(piece.text).substr(0, first_end)) > 1)) {
      piece.at_text_start = false;
    }
    piece.text = std::move(out);
    return {};
  }

 private:
  OnigRegex pattern_;
  std::string content_;
};

// An empty piece stays empty instead of turning into a bare prefix. The at_text_start flag isn't
// changed.
class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  Result<void> normalize(Piece& piece) const override {
    if (!piece.text.empty()) piece.text.insert(0, prefix_);
    return {};
  }

 private:
  std::string prefix_;
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  Result<void> normalize(Piece& piece) const override {
    const std::string& text = piece.text;
    std::size_t begin = 0;
    std::size_t end = text.size();
    if (left_) {
      while (begin < end) {
        // Decodes on a copy of the offset, so `begin` moves on only once the character is known to
        // be whitespace.
        std::size_t pos = begin;
        if (!unicode::is_whitespace(unicode::next_code_point(text, pos))) break;
        begin = pos;
      }
    }
    if (right_) {
      while (end > begin) {
        // Finds the last character by stepping back from its final byte to its lead byte, never
        // past `begin`. It is then decoded forwards, and `end` moves to its start only if it is
        // whitespace.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        if (!unicode::is_whitespace(unicode::next_code_point(text, pos))) break;
        end = start;
      }
    }
    // Only trimming on the left moves the start. Text that is all whitespace ends up empty, and
    // clears the flag if left trimming is on.
    if (begin > 0) piece.at_text_start = false;
    // substr() makes a new string before the assignment, which matters because `text` refers to
    // piece.text itself.
    piece.text = text.substr(begin, end - begin);
    return {};
  }

 private:
  bool left_;
  bool right_;
};

class PrecompiledNormalizer final : public Normalizer {
 public:
  explicit PrecompiledNormalizer(PrecompiledCharsmap charsmap) : charsmap_(std::move(charsmap)) {}
  Result<void> normalize(Piece& piece) const override {
    piece.text = charsmap_.normalize(piece.text);
    return {};
  }

 private:
  PrecompiledCharsmap charsmap_;
};

// Accepts the pattern as {"String": ...} or {"Regex": ...} and compiles both forms as a regex. If
// both are present, "String" wins and the other isn't read.
Result<OnigRegex> parse_pattern(const JsonNode& node) {
  auto pattern = node.required("pattern");
  if (!pattern) return std::unexpected(pattern.error());
  auto literal = pattern->member("String");
  if (!literal) return std::unexpected(literal.error());
  auto regex = pattern->member("Regex");
  if (!regex) return std::unexpected(regex.error());
  std::string source;
  if (*literal) {
    auto text = (*literal)->string();
    if (!text) return std::unexpected(text.error());
    // Escaping makes a literal match itself: "." then stands for a dot and not for any character.
    source = OnigRegex::escape(*text);
  } else if (*regex) {
    auto text = (*regex)->string();
    if (!text) return std::unexpected(text.error());
    source = std::string(*text);
  } else {
    return std::unexpected(pattern->error("expected {\"String\": ...} or {\"Regex\": ...}"));
  }
  auto compiled = OnigRegex::create(source);
  // The compiler's message has no location, so the path of the pattern is put before it.
  if (!compiled) return std::unexpected(pattern->error(compiled.error()));
  return compiled;
}

}  // namespace

// Makes parse_pattern() callable from outside this file, where its anonymous namespace hides it.
Result<OnigRegex> parse_pattern_member(const JsonNode& node) { return parse_pattern(node); }

// Type names are matched exactly, including case, and a missing or unknown type is an error, so an
// unsupported step is never skipped silently.
Result<std::unique_ptr<Normalizer>> parse_normalizer(const JsonNode& node) {
  auto type = node.type();
  if (!type) return std::unexpected(type.error());
  using Made = Result<std::unique_ptr<Normalizer>>;
  if (*type == "Sequence") {
    auto list = node.required("normalizers");
    if (!list) return std::unexpected(list.error());
    auto items = list->array();
    if (!items) return std::unexpected(items.error());
    std::vector<std::unique_ptr<Normalizer>> steps;
    std::size_t index = 0;
    for (simdjson::dom::element item : *items) {
      // Each step gets a node with its own index in the path, so an error deep in nested sequences
      // still names the exact entry. One bad step fails the whole sequence.
      auto step = parse_normalizer(list->item(item, index++));
      if (!step) return std::unexpected(step.error());
      steps.push_back(std::move(*step));
    }
    return Made(std::make_unique<SequenceNormalizer>(std::move(steps)));
  }
  if (*type == "BertNormalizer") {
    auto clean_text = node.boolean_or("clean_text", true);
    auto chinese = node.boolean_or("handle_chinese_chars", true);
    auto lower = node.boolean_or("lowercase", true);
    // All three must be known to hold values before `lower` is dereferenced below as the default
    // for accent stripping.
    if (!clean_text || !chinese || !lower) {
      return std::unexpected(!clean_text ? clean_text.error() : !chinese ? chinese.error() : lower.error());
    }
    // Accents go with lower-casing unless the file says otherwise.
    auto strip = node.boolean_or("strip_accents", *lower);
    if (!strip) return std::unexpected(strip.error());
    return Made(std::make_unique<BertNormalizer>(*clean_text, *chinese, *strip, *lower));
  }
  if (*type == "NFC") return Made(std::make_unique<FormNormalizer>(unicode::NormalizationForm::nfc));
  if (*type == "NFD") return Made(std::make_unique<FormNormalizer>(unicode::NormalizationForm::nfd));
  if (*type == "NFKC") return Made(std::make_unique<FormNormalizer>(unicode::NormalizationForm::nfkc));
  if (*type == "NFKD") return Made(std::make_unique<FormNormalizer>(unicode::NormalizationForm::nfkd));
  if (*type == "Lowercase") return Made(std::make_unique<LowercaseNormalizer>());
  if (*type == "StripAccents") return Made(std::make_unique<StripAccentsNormalizer>());
  if (*type == "Replace") {
    auto pattern = parse_pattern(node);
    if (!pattern) return std::unexpected(pattern.error());
    // The member has to be present, but it may be an empty string, which makes the normalizer
    // delete its matches.
    auto content = node.required_string("content");
    if (!content) return std::unexpected(content.error());
    return Made(std::make_unique<ReplaceNormalizer>(std::move(*pattern), std::string(*content)));
  }
  if (*type == "Prepend") {
    auto prefix = node.required_string("prepend");
    if (!prefix) return std::unexpected(prefix.error());
    return Made(std::make_unique<PrependNormalizer>(std::string(*prefix)));
  }
  if (*type == "Strip") {
    auto left = node.boolean_or("strip_left", true);
    auto right = node.boolean_or("strip_right", true);
    // Both sides are trimmed by default, so a bare {"type": "Strip"} works on both ends.
    if (!left || !right) return std::unexpected(!left ? left.error() : right.error());
    return Made(std::make_unique<StripNormalizer>(*left, *right));
  }
  if (*type == "Precompiled") {
    auto data = node.required_string("precompiled_charsmap");
    if (!data) return std::unexpected(data.error());
    auto charsmap = PrecompiledCharsmap::create(*data);
    if (!charsmap) return std::unexpected(node.error(charsmap.error()));
    return Made(std::make_unique<PrecompiledNormalizer>(std::move(*charsmap)));
  }
  return std::unexpected(node.error("unsupported normalizer type \"" + std::string(*type) + "\""));
}

}  // namespace quistal::tokenizer
