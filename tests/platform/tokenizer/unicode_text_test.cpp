// Text that is not valid UTF-8 is repaired the way browsers and node decode it, so that a query
// encodes as the reference encodes the same bytes decoded by JavaScript.
#include "platform/tokenizer/unicode_text.h"

#include <gtest/gtest.h>

namespace quistal::tokenizer::unicode {
namespace {

struct Repair {
  std::string bytes;
  std::string expected;
};

class Utf8RepairTest : public ::testing::TestWithParam<Repair> {};

TEST_P(Utf8RepairTest, ReplacesEachMaximalInvalidSequenceByOneReplacementCharacter) {
  EXPECT_EQ(to_valid_utf8(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, Utf8RepairTest,
    ::testing::Values(Repair{"", ""}, Repair{"caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
                      Repair{std::string("a\0b", 3), std::string("a\0b", 3)},
                      Repair{"\xff", "\xef\xbf\xbd"},                           // never a lead byte
                      Repair{"a\xc3", "a\xef\xbf\xbd"},                         // cut short at the end
                      Repair{"\xe2\x82 x", "\xef\xbf\xbd x"},                   // one mark for the whole prefix
                      Repair{"\xe2\x82\xe2\x82\xac", "\xef\xbf\xbd\xe2\x82\xac"},  // the next lead starts afresh
                      Repair{"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // encoded surrogate
                      Repair{"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // past U+10FFFF
                      Repair{"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},             // overlong
                      Repair{"\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd"},             // stray continuation bytes
                      Repair{"\xf0\x9f\x98", "\xef\xbf\xbd"}));

TEST(Utf8Decoding, NextCodePointNeverReadsPastTheEnd) {
  // Callers repair text first; a truncated sequence still stops at the end of the text.
  const std::string cut = "\xf0\x9f";
  std::size_t pos = 0;
  EXPECT_EQ(next_code_point(cut, pos), U'\xFFFD');
  EXPECT_EQ(pos, cut.size());
}

}  // namespace
}  // namespace quistal::tokenizer::unicode
