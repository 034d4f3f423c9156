/*
 * Runs sanitize_path_segment over a table of identifiers and compares each result with the segment
 * listed beside it.
 */
#include "embedding/path_segment.h"

#include <gtest/gtest.h>

#include <string>

namespace quistal::model_assets {
namespace {

struct SegmentCase {
    std::string identifier;
    std::string segment;
};

TEST(SanitizePathSegment, KeepsAsciiLettersDigitsAndHyphensAndReplacesEachOtherCharacter) {
    // One underscore replaces a whole UTF-8 character, not each of its bytes: the three bytes
    // "\xE2\x82\xAC" before "5" give "_5". That literal is split because an unbroken one would
    // read the 5 as a further digit of the hex escape.
    const SegmentCase cases[] = {
        {"siglip2_base", "siglip2_base"},
        {"base-patch16-224", "base-patch16-224"},
        {"a.b/c", "a_b_c"},
        {"1.5", "1_5"},
        {"..", "__"},
        {"", ""},
        {"with space\\and\ttab", "with_space_and_tab"},
        {"caf\xC3\xA9", "caf_"},                // two-byte character
        {"\xE2\x82\xAC" "5", "_5"},             // three-byte character
        {"\xF0\x9F\x98\x80!", "__"},            // four-byte character, then "!"
        {"\x80" "a\xC3", "_a_"},                // stray continuation byte, cut-off sequence
    };
    for (const auto& [identifier, segment] : cases) {
        EXPECT_EQ(sanitize_path_segment(identifier), segment) << identifier;
    }
}

}  // namespace
}  // namespace quistal::model_assets
