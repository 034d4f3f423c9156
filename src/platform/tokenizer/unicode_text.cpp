/*
 * Decodes and encodes UTF-8 by hand, and asks ICU for character properties, lower-casing,
 * normalisation and cluster boundaries. The character tests take one code point, which callers
 * usually get by stepping `next_code_point` over a text; the tests bound to an old Unicode version
 * first compare the character's age through `assigned_by`. Whole-text work goes to UTF-16 and back
 * for normalisation, while cluster search runs on the UTF-8 bytes directly. Shared state is one
 * set of normalizers for the process and one break iterator per thread, both made on first use.
 * When ICU fails, normalisation and lower-casing keep the input and clustering falls back to code
 * points.
 */
#include "platform/tokenizer/unicode_text.h"

#include "platform/text/utf8.h"

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/uset.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>

#include <array>
#include <cstring>
#include <memory>

namespace quistal::tokenizer::unicode {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// ICU reports the version that introduced a character, so the test compares major first, then
// minor. For a limit of 8.0, age 7.0 passes (7 < 8), 8.0 passes on the minor, and 9.0 fails.
bool assigned_by(char32_t c, std::uint8_t major, std::uint8_t minor) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  if (age[0] == 0 && age[1] == 0) return false;  // unassigned today
  return age[0] < major || (age[0] == major && age[1] <= minor);
}

// General category as the reference's Unicode 8.0 tables have it.
std::int8_t category_v8(char32_t c) {
  if (!assigned_by(c, 8, 0)) return U_UNASSIGNED;
  // The age test only hides later characters; the category itself comes from the ICU in use.
  return u_charType(static_cast<UChar32>(c));
}

std::u16string to_utf16(std::string_view text) {
  // One UTF-16 unit per input byte is always enough: sequences of 1, 2 and 3 bytes give one unit,
  // and 4 bytes give two.
  std::u16string out(text.size(), u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length, text.data(),
                static_cast<int32_t>(text.size()), &status);
  // A result that fills the buffer exactly only raises a "not terminated" warning, which counts as
  // success. A failed conversion gives an empty string.
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

std::string to_utf8(const UChar* text, int32_t size) {
  // A single unit needs at most 3 bytes, and a surrogate pair needs 4 of the 6 reserved for it.
  std::string out(static_cast<std::size_t>(size) * 3, '\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, text, size, &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

bool is_ascii(std::string_view text) {
  for (char ch : text) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  }
  return true;
}

// The four forms restricted to characters assigned by Unicode 9.0. Built once; ICU's
// normalizer objects are immutable and safe to share between threads.
class Normalizers {
 public:
  Normalizers() {
    UErrorCode status = U_ZERO_ERROR;
    // In an ICU set pattern, age=9.0 matches every character assigned in 9.0 or earlier, not just
    // those added in 9.0.
    static constexpr UChar kPattern[] = u"[:age=9.0:]";
    repertoire_ = uset_openPattern(kPattern, -1, &status);
    // The filtered normalizers refer to this set rather than copy it, so it must stay unchanged
    // and outlive them; the destructor closes them first.
    uset_freeze(repertoire_);
    // The order must match NormalizationForm, because `get` uses the enum value as the index.
    // These base instances belong to ICU and are not closed here.
    const UNormalizer2* bases[] = {unorm2_getNFCInstance(&status), unorm2_getNFDInstance(&status),
                                   unorm2_getNFKCInstance(&status), unorm2_getNFKDInstance(&status)};
    for (std::size_t i = 0; i < forms_.size(); ++i) {
      forms_[i] = U_SUCCESS(status) ? unorm2_openFiltered(bases[i], repertoire_, &status) : nullptr;
    }
    // One failure disables all four forms: `get` then returns null and `normalize` hands back its
    // input.
    ok_ = U_SUCCESS(status);
  }
  ~Normalizers() {
    for (UNormalizer2* form : forms_) {
      if (form) unorm2_close(form);
    }
    if (repertoire_) uset_close(repertoire_);
  }
  Normalizers(const Normalizers&) = delete;
  Normalizers& operator=(const Normalizers&) = delete;

  const UNormalizer2* get(NormalizationForm form) const {
    return ok_ ? forms_[static_cast<std::size_t>(form)] : nullptr;
  }

 private:
  USet* repertoire_ = nullptr;
  std::array<UNormalizer2*, 4> forms_{};
  bool ok_ = false;
};

const Normalizers& normalizers() {
  // Never destroyed: a tokenizer may be in use on a run thread while the process exits.
  static const Normalizers* const instance = new Normalizers();
  return *instance;
}

struct BreakIteratorCloser {
  void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

}  // namespace

// Only the lead byte is looked at, so 0xE2 gives 3. A continuation byte (0x80 to 0xBF) would give
// 2, so callers must stand on the start of a sequence.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// `pos` must be below the text's size, as the lead byte is read before any check. For E2 82 AC the
// parts are 0x2000, 0x80 and 0x2C, giving U+20AC, and `pos` moves by 3.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  const std::size_t length = sequence_length(lead);
  if (pos + length > text.size()) {  // only reachable with invalid input; never read past the end
    // Moving to the end lets a caller's loop over the text finish.
    pos = text.size();
    return kReplacement;
  }
  char32_t c = 0;
  switch (length) {
    case 1: c = lead; break;
    case 2: c = ((lead & 0x1Fu) << 6) | (byte(pos + 1) & 0x3Fu); break;
    case 3: c = ((lead & 0x0Fu) << 12) | ((byte(pos + 1) & 0x3Fu) << 6) | (byte(pos + 2) & 0x3Fu); break;
    default:
      c = ((lead & 0x07u) << 18) | ((byte(pos + 1) & 0x3Fu) << 12) | ((byte(pos + 2) & 0x3Fu) << 6) |
          (byte(pos + 3) & 0x3Fu);
  }
  pos += length;
  return c;
}

// The reverse of `next_code_point`: U+00E9 becomes C3 A9, from 0xC0 | 3 and 0x80 | 0x29.
// Surrogates and values above U+10FFFF are not checked for.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view bytes) { return utf8::to_lossy(bytes); }

std::size_t count_code_points(std::string_view text) {
  std::size_t count = 0;
  for (char ch : text) {
    // Continuation bytes have the form 10xxxxxx; counting the others counts sequence starts, so a
    // 2-byte and a 3-byte character count as 2.
    if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool is_whitespace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

// No age limit applies here, unlike in the BERT tests.
bool is_numeric(char32_t c) {
  const auto category = u_charType(static_cast<UChar32>(c));
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

bool is_word_character(char32_t c) {
  const auto code = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC) || u_hasBinaryProperty(code, UCHAR_JOIN_CONTROL)) return true;
  const auto mask = U_GET_GC_MASK(code);
  // Connector punctuation admits the underscore. A superscript two (category No) is numeric above
  // but no word character.
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_bert_punctuation(char32_t c) {
  if (c < 0x80) {
    // These ranges also take in ASCII symbols whose category is not punctuation: '$' (36) counts,
    // while the euro sign, judged by category below, does not.
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  }
  switch (category_v8(c)) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

bool is_bert_control(char32_t c) {
  // These three have the control category, so they must leave before it is tested.
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  const auto category = category_v8(c);
  return category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_PRIVATE_USE_CHAR;
}

bool is_bert_whitespace(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\r' || is_whitespace(c); }

bool is_nonspacing_mark(char32_t c) { return category_v8(c) == U_NON_SPACING_MARK; }

// Takes spacing and enclosing marks as well as nonspacing ones, and a mark added in 9.0 counts
// here but not in `is_nonspacing_mark`.
bool is_combining_mark(char32_t c) {
  return assigned_by(c, 9, 0) && (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

// Kana such as U+3042 and the extension starting at U+2CEB0 fall outside these ranges.
bool is_cjk_ideograph(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  // Two units hold any code point; the macro below does no bounds check.
  UChar source[2];
  int32_t source_length = 0;
  U16_APPEND_UNSAFE(source, source_length, static_cast<UChar32>(c));
  // Lower-casing may lengthen a character: U+0130 becomes 'i' plus U+0307.
  UChar lowered[8];
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no language-specific rules such as the Turkish dotless i.
  const int32_t length = u_strToLower(lowered, 8, source, source_length, "", &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  out += to_utf8(lowered, length);
}

std::string normalize(std::string_view text, NormalizationForm form) {
  if (is_ascii(text)) return std::string(text);  // ASCII is invariant under every form
  const UNormalizer2* normalizer = normalizers().get(form);
  if (normalizer == nullptr) return std::string(text);
  const std::u16string source = to_utf16(text);
  UErrorCode status = U_ZERO_ERROR;
  const auto source_length = static_cast<int32_t>(source.size());
  // A first guess that compatibility forms can exceed: ten U+FDFA get 46 units but expand to 180
  // under NFKC.
  int32_t capacity = source_length * 3 + 16;
  std::u16string result(static_cast<std::size_t>(capacity), u'\0');
  int32_t length = unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(source.data()), source_length,
                                    reinterpret_cast<UChar*>(result.data()), capacity, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // ICU calls return at once on a failed status, so it must be cleared before the retry. The
    // overflowing call returned the length needed, which sizes the second buffer.
    status = U_ZERO_ERROR;
    capacity = length;
    result.assign(static_cast<std::size_t>(capacity), u'\0');
    length = unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(source.data()), source_length,
                              reinterpret_cast<UChar*>(result.data()), capacity, &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  return to_utf8(reinterpret_cast<const UChar*>(result.data()), length);
}

std::vector<std::size_t> grapheme_boundaries(std::string_view text) {
  std::vector<std::size_t> boundaries{0};
  if (text.empty()) return boundaries;
  // A break iterator is costly to open and not shareable between threads: one per thread.
  thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator;
  UErrorCode status = U_ZERO_ERROR;
  if (!iterator) {
    iterator.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    // Leaves the slot empty, so the next call on this thread tries to open it again.
    if (U_FAILURE(status)) iterator.reset();
  }
  // Over a UTF-8 UText the iterator reports byte offsets, so no mapping is needed: 'e', U+0301 and
  // 'a' (4 bytes) give 0, 3, 4.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (iterator && U_SUCCESS(status)) {
    // The iterator outlives this call but `text` may not, so each call must set its text before
    // moving it.
    ubrk_setUText(iterator.get(), utext, &status);
    if (U_SUCCESS(status)) {
      ubrk_first(iterator.get());
      for (int32_t next = ubrk_next(iterator.get()); next != UBRK_DONE; next = ubrk_next(iterator.get())) {
        boundaries.push_back(static_cast<std::size_t>(next));
      }
    }
  }
  utext_close(utext);
  // A complete run ends at the text's size, so this one test catches a failure at any step above.
  if (boundaries.back() != text.size()) {
    // Without ICU's iterator every code point is its own cluster.
    boundaries.assign(1, 0);
    for (std::size_t pos = 0; pos < text.size();) {
      (void)next_code_point(text, pos);
      boundaries.push_back(pos);
    }
  }
  return boundaries;
}

}  // namespace quistal::tokenizer::unicode
