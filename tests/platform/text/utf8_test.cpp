/*
 * Checks the UTF-8 helpers against hand-written byte strings. One table drives both repair and
 * validation, so the two have to agree on what is ill-formed, and a second test decodes one
 * character of each sequence length.
 */
#include "platform/text/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace quistal::utf8 {
namespace {

struct LossyCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

// Each maximal ill-formed subpart becomes exactly one U+FFFD, as browsers and node decode.
TEST(Utf8Test, LossyRepairReplacesEachMaximalIllFormedSubpartOnce) {
  const std::string r(kReplacementCharacter);
  // "a\x80" and "b" are separate literals because a hex escape would otherwise take in the "b".
  // The counts follow from which bytes can continue a form: E6 A4 is a good start cut short and
  // gives one replacement, while after ED the byte A0 is not allowed, so ED A0 80 gives three.
  const LossyCase cases[] = {
      {"ascii", "plain.jpg", "plain.jpg"},
      {"two, three and four byte forms", "\xC3\xBC \xE6\xA4\x85 \xF0\x9F\x98\x80",
       "\xC3\xBC \xE6\xA4\x85 \xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80" "b", "a" + r + "b"},
      {"truncated three-byte form", "\xE6\xA4" "b", r + "b"},
      {"truncated form at the end", "a\xF0\x9F\x98", "a" + r},
      {"overlong form", "\xC0\xAF", r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"latin-1 file name", "caf\xE9.jpg", "caf" + r + ".jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_lossy(c.bytes), c.expected) << c.name;
    // A text is valid exactly when repair leaves it unchanged, so the table needs no column for
    // validity.
    EXPECT_EQ(is_valid(c.bytes), c.bytes == c.expected) << c.name;
  }
}

TEST(Utf8Test, DecodesEachSequenceLength) {
  std::size_t subpart = 0;
  const std::string text = "A\xC3\xBC\xE6\xA4\x85\xF0\x9F\x98\x80";
  // The characters take 1, 2, 3 and 4 bytes, so they start at offsets 0, 1, 3 and 6.
  EXPECT_EQ(decode_sequence(text, sequence_length(text, subpart)), U'A');
  EXPECT_EQ(decode_sequence(text.substr(1), sequence_length(text.substr(1), subpart)), U'\u00FC');
  EXPECT_EQ(decode_sequence(text.substr(3), sequence_length(text.substr(3), subpart)), U'\u6905');
  EXPECT_EQ(decode_sequence(text.substr(6), sequence_length(text.substr(6), subpart)), U'\U0001F600');
}

}  // namespace
}  // namespace quistal::utf8
