#pragma once
// Unicode services of the tokenizer: UTF-8 decoding and repair, the character classes that the
// reference tokenizer's components test, case mapping, normalisation forms and grapheme
// clusters. Backed by ICU.
//
// The reference takes some classes from tables frozen at old Unicode versions: its BERT
// normaliser and BERT punctuation test use Unicode 8.0 general categories, its normalisation
// forms and combining-mark test Unicode 9.0. Characters assigned later are treated here as the
// reference treats them (unassigned), so that both encode new emoji and scripts alike.
//
// Every function is pure and may be called from any thread. Inputs named `text` must be valid
// UTF-8 (see `to_valid_utf8`).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quistal::tokenizer::unicode {

// Returns `bytes` with every maximal ill-formed subsequence replaced by U+FFFD, the decoding
// of the WHATWG Encoding Standard (what a browser or node makes of the same bytes).
[[nodiscard]] std::string to_valid_utf8(std::string_view bytes);

// Decodes the code point that starts at `pos` of valid UTF-8 and moves `pos` past it.
[[nodiscard]] char32_t next_code_point(std::string_view text, std::size_t& pos);

// The byte length of the UTF-8 sequence led by `lead`.
[[nodiscard]] std::size_t sequence_length(unsigned char lead);

void append_utf8(std::string& out, char32_t c);

// Number of code points of valid UTF-8.
[[nodiscard]] std::size_t count_code_points(std::string_view text);

// Character classes, each named after the test of the reference that it reproduces.
[[nodiscard]] bool is_whitespace(char32_t c);       // White_Space
[[nodiscard]] bool is_numeric(char32_t c);          // general category Nd, Nl or No
[[nodiscard]] bool is_word_character(char32_t c);   // regular-expression \w: Alphabetic, marks, Nd, Pc, joiners
[[nodiscard]] bool is_bert_punctuation(char32_t c); // ASCII punctuation or P* (Unicode 8.0)
[[nodiscard]] bool is_bert_control(char32_t c);     // Cc, Cf or Co (Unicode 8.0), but not tab, LF, CR
[[nodiscard]] bool is_bert_whitespace(char32_t c);  // tab, LF, CR or White_Space
[[nodiscard]] bool is_nonspacing_mark(char32_t c);  // Mn (Unicode 8.0)
[[nodiscard]] bool is_combining_mark(char32_t c);   // M* (Unicode 9.0)
[[nodiscard]] bool is_cjk_ideograph(char32_t c);    // the CJK blocks BERT isolates

// Appends the full lower-case mapping of one character (no context: a final sigma is σ).
void append_lowercase(std::string& out, char32_t c);

enum class NormalizationForm { nfc, nfd, nfkc, nfkd };

// Applies a normalisation form with the Unicode 9.0 repertoire (later characters pass through).
[[nodiscard]] std::string normalize(std::string_view text, NormalizationForm form);

// Byte offsets of the extended grapheme cluster boundaries of `text`, from 0 to its size.
[[nodiscard]] std::vector<std::size_t> grapheme_boundaries(std::string_view text);

}  // namespace quistal::tokenizer::unicode
