/*
 * Pins the exact text the JSON writer produces, since equal values must give equal bytes. Floats
 * come first, as a table of layouts and a round trip over random bit patterns, then string
 * escaping and UTF-8 repair, then the Writer's structure and commas. A Writer appends to a string
 * the test owns, and the tests compare that string while the Writer is still alive, so each call
 * must have put its text there already. The bulk f32_array is held to the output of the
 * single-value calls.
 */
#include "platform/json/json_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quistal::json {
namespace {

// Writes one float as the whole output, so the result shows the number's text without separators.
std::string written_f32(float value) {
    std::string out;
    Writer writer(out);
    writer.f32(value);
    return out;
}

struct FloatCase {
    float value;
    const char* text;
};

TEST(JsonFloat, WritesShortestRoundTripFormWithFractionOrExponent) {
    // Only as many digits are written as identify the float. 123456789 is stored as 123456792, yet
    // 12345679 already singles it out, and a zero fills the last place: 123456790.0. The smallest
    // subnormal, about 1.4e-45, needs just "1e-45". Negative zero keeps its sign.
    const FloatCase cases[] = {
        {0.0F, "0.0"},
        {-0.0F, "-0.0"},
        {1.0F, "1.0"},
        {-1.0F, "-1.0"},
        {0.1F, "0.1"},
        {-0.25F, "-0.25"},
        {0.87654321F, "0.8765432"},
        {2.5F, "2.5"},
        {100.0F, "100.0"},
        {123456789.0F, "123456790.0"},
        // Plain notation from one millionth up to below 10^13.
        {0.000001F, "0.000001"},
        {0.0000123F, "0.0000123"},
        {1e12F, "1000000000000.0"},
        {1.234e12F, "1234000000000.0"},
        {9.999999e12F, "9999999000000.0"},
        // Exponent form outside it, without "+" or leading zeros in the exponent.
        {1e-7F, "1e-7"},
        {9.9e-7F, "9.9e-7"},
        {-1.5e-7F, "-1.5e-7"},
        {1.25e-10F, "1.25e-10"},
        {1e13F, "1e13"},
        {1.234e13F, "1.234e13"},
        {1e21F, "1e21"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::lowest(), "-3.4028235e38"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        // Subnormals.
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::bit_cast<float>(std::uint32_t{0x007FFFFF}), "1.1754942e-38"},
        {std::bit_cast<float>(std::uint32_t{3}), "4e-45"},
    };
    for (const FloatCase& c : cases) {
        // Prints the bits because neighbouring floats can look the same in a stream's default six
        // digits.
        EXPECT_EQ(written_f32(c.value), c.text) << "bits " << std::bit_cast<std::uint32_t>(c.value);
    }
}

TEST(JsonFloat, NonFiniteValuesAreWrittenAsNull) {
    // JSON has no spelling for NaN or infinity; null keeps the output parseable, but the sign and
    // kind are lost.
    EXPECT_EQ(written_f32(std::numeric_limits<float>::quiet_NaN()), "null");
    EXPECT_EQ(written_f32(-std::numeric_limits<float>::quiet_NaN()), "null");
    EXPECT_EQ(written_f32(std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(written_f32(-std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonFloat, EveryTextReadsBackAsTheSameFloat) {
    // The fixed seed repeats the same patterns on each run, so a failure can be reproduced.
    std::mt19937 random(20240611);
    for (int i = 0; i < 300000; ++i) {
        const auto bits = static_cast<std::uint32_t>(random());
        const float value = std::bit_cast<float>(bits);
        // About one pattern in 256 has an exponent of all ones, which means NaN or infinity, and
        // has no number to read back.
        if (!std::isfinite(value)) continue;
        const std::string text = format_f32(value);
        // A "." or "e" marks the text as a floating point number even when the value is whole.
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        ASSERT_EQ(text.find('+'), std::string::npos) << text;
        const float read_back = std::strtof(text.c_str(), nullptr);
        // Comparing bits also tells -0.0 from 0.0, which compare equal as floats.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(read_back), bits) << text;
    }
}

TEST(JsonString, EscapesQuotesBackslashesAndControlCharacters) {
    std::string out;
    append_string(out, std::string("a\"b\\c/\b\f\n\r\t\x01\x1f\x7f", 14) + std::string(1, '\0'));
    EXPECT_EQ(out, "\"a\\\"b\\\\c/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\\u0000\"");
}

TEST(JsonString, KeepsNonAsciiCharactersAsUtf8) {
    std::string out;
    append_string(out, "客厅 Café – 🛋️");
    EXPECT_EQ(out, "\"客厅 Café – 🛋️\"");
}

TEST(JsonString, ReplacesBytesThatAreNotUtf8SoTheOutputStaysValid) {
    struct Case {
        std::string input;
        std::string output;
    };
    // EF BF BD is U+FFFD, the replacement character. One mark stands for the longest run that
    // could still begin a valid character: E5 AE is such a run and gives one. A0 may not follow
    // ED, so ED, A0 and 80 each get their own. The byte after a broken run is kept, as "x" shows.
    // Literals are split where a following "b" would be read as another hex digit.
    const Case cases[] = {
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},                  // a byte that never starts a character
        {"\xC3", "\"\xEF\xBF\xBD\""},                             // truncated two-byte sequence
        {"\xE5\xAE" "x", "\"\xEF\xBF\xBD" "x\""},                 // truncated three-byte sequence, one mark
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},             // overlong form of "/"
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // above U+10FFFF
        {"\xF0\x9F\x9B\x8B", "\"\xF0\x9F\x9B\x8B\""},             // a valid four-byte character
    };
    for (const Case& c : cases) {
        std::string out;
        append_string(out, c.input);
        EXPECT_EQ(out, c.output);
    }
}

TEST(JsonWriter, WritesCompactNestedStructureWithCommasInPlace) {
    std::string out;
    Writer writer(out);
    writer.begin_object();
    writer.key("a");
    writer.u64(std::numeric_limits<std::uint64_t>::max());
    writer.key("b");
    writer.begin_array();
    writer.begin_object();
    // Closing an empty object must still leave its parent knowing that it has an element, or the
    // comma before the next array would be missing.
    writer.end_object();
    writer.begin_array();
    writer.end_array();
    writer.null();
    writer.boolean(false);
    writer.end_array();
    writer.key("c");
    writer.optional_string(std::nullopt);
    writer.key("d");
    writer.optional_u32(std::uint32_t{4294967295U});
    writer.key("e");
    writer.string_list({"x", "y"});
    writer.key("f");
    writer.string_list({});
    writer.end_object();
    EXPECT_EQ(out, R"({"a":18446744073709551615,"b":[{},[],null,false],"c":null,"d":4294967295,"e":["x","y"],"f":[]})");
}

TEST(JsonWriter, AppendsToExistingText) {
    std::string out = "prefix:";
    Writer writer(out);
    writer.begin_array();
    writer.u64(0);
    writer.f32(0.5F);
    writer.end_array();
    // No comma precedes the bracket, so the separator cannot be decided by whether the string
    // already has text.
    EXPECT_EQ(out, "prefix:[0,0.5]");
}

TEST(JsonWriter, FloatArrayWritesWhatElementByElementWritingWrites) {
    // Lengths around the writer's block size, a non-finite element, and an array after a value.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128},
                                     std::size_t{129}, std::size_t{300}}) {
        std::mt19937 random(static_cast<unsigned>(length));
        std::vector<float> values(length);
        // The mask clears the top exponent bit and keeps the sign, so each value is finite and
        // below 2 in magnitude. The infinity set below is then the only non-finite element.
        for (float& value : values) value = std::bit_cast<float>(static_cast<std::uint32_t>(random()) & 0xBFFFFFFFU);
        if (length > 5) values[5] = std::numeric_limits<float>::infinity();

        std::string expected;
        Writer by_element(expected);
        by_element.u64(7);
        by_element.begin_array();
        for (const float value : values) by_element.f32(value);
        by_element.end_array();

        std::string actual;
        Writer by_array(actual);
        // Both writers put a value first, so f32_array must handle the separator before its
        // bracket just as begin_array does.
        by_array.u64(7);
        by_array.f32_array(values);
        EXPECT_EQ(actual, expected) << "length " << length;
    }
}

}  // namespace
}  // namespace quistal::json
