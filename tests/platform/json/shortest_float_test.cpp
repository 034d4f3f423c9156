#include "platform/json/shortest_float.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace quistal::json {
namespace {

// The layout rules applied to std::to_chars's shortest scientific digits: how shard files
// were written before the Ryu-style formatter, kept here as the oracle it must match byte for
// byte. Written into a buffer without allocating, since the tests run it millions of times.
struct Text {
    std::array<char, 48> bytes{};
    std::size_t size = 0;

    void put(char c) { bytes[size++] = c; }
    void put(std::string_view text) {
        for (const char c : text) put(c);
    }
    void zeros(int count) {
        for (int i = 0; i < count; ++i) put('0');
    }
    [[nodiscard]] std::string_view view() const { return {bytes.data(), size}; }
};

Text reference_text(float value) {
    Text out;
    if (std::signbit(value)) {
        out.put('-');
        value = -value;
    }
    if (value == 0.0F) {
        out.put("0.0");
        return out;
    }
    std::array<char, 32> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
    const std::size_t e_at = scientific.find('e');
    std::array<char, 16> digit_buffer{};
    std::size_t length = 0;
    for (const char c : scientific.substr(0, e_at)) {
        if (c != '.') digit_buffer[length++] = c;
    }
    const std::string_view digits(digit_buffer.data(), length);
    int exponent = 0;
    const std::string_view exponent_text = scientific.substr(e_at + 1);
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);
    const int kk = exponent + 1;
    const int k = kk - static_cast<int>(length);
    if (k >= 0 && kk <= 13) {
        out.put(digits);
        out.zeros(k);
        out.put(".0");
    } else if (kk > 0 && kk <= 13) {
        out.put(digits.substr(0, static_cast<std::size_t>(kk)));
        out.put('.');
        out.put(digits.substr(static_cast<std::size_t>(kk)));
    } else if (kk > -6 && kk <= 0) {
        out.put("0.");
        out.zeros(-kk);
        out.put(digits);
    } else {
        out.put(digits.front());
        if (length > 1) {
            out.put('.');
            out.put(digits.substr(1));
        }
        out.put('e');
        std::array<char, 8> exponent_buffer{};
        const auto written =
            std::to_chars(exponent_buffer.data(), exponent_buffer.data() + exponent_buffer.size(), kk - 1);
        out.put(std::string_view(exponent_buffer.data(), static_cast<std::size_t>(written.ptr - exponent_buffer.data())));
    }
    return out;
}

// Compares one float and its negation; answers false (after one failure message) on a mismatch.
bool matches_reference(std::uint32_t bits) {
    for (const std::uint32_t signed_bits : {bits & 0x7FFFFFFFU, bits | 0x80000000U}) {
        const float value = std::bit_cast<float>(signed_bits);
        if (!std::isfinite(value)) continue;
        const Text expected = reference_text(value);
        std::array<char, kMaxF32Chars> buffer{};
        const std::string_view actual(buffer.data(),
                                      static_cast<std::size_t>(write_f32(buffer.data(), value) - buffer.data()));
        if (actual != expected.view()) {
            ADD_FAILURE() << "bits 0x" << std::hex << signed_bits << ": wrote " << actual << ", expected "
                          << expected.view();
            return false;
        }
    }
    return true;
}

TEST(ShortestFloat, MatchesTheToCharsLayoutAroundEveryPowerOfTwoAndTen) {
    // Binade edges (where the gap below halves), the subnormal range, the decimal
    // layout switches at 1e-6 and 1e13, and the boundaries of the largest exponents.
    for (std::uint32_t exponent = 0; exponent < 255; ++exponent) {
        const std::uint32_t edge = exponent << 23U;
        for (std::uint32_t offset = 0; offset < 256; ++offset) {
            ASSERT_TRUE(matches_reference(edge + offset));
            if (edge >= offset) {
                ASSERT_TRUE(matches_reference(edge - offset));
            }
        }
    }
    for (int power = -45; power <= 38; ++power) {
        const float near = std::strtof(("1e" + std::to_string(power)).c_str(), nullptr);
        const auto bits = std::bit_cast<std::uint32_t>(near);
        for (std::uint32_t offset = 0; offset < 512; ++offset) {
            ASSERT_TRUE(matches_reference(bits + offset));
            ASSERT_TRUE(matches_reference(bits - offset));
        }
    }
}

TEST(ShortestFloat, MatchesTheToCharsLayoutOnMillionsOfFloats) {
    // Every 1024th bit pattern spans all exponents evenly; random patterns and
    // embedding-like values (small normals) fill in between.
    for (std::uint32_t bits = 0; bits < 0x7F800000U; bits += 1021) ASSERT_TRUE(matches_reference(bits));
    std::mt19937 random(17);
    for (int i = 0; i < 2'000'000; ++i) ASSERT_TRUE(matches_reference(static_cast<std::uint32_t>(random())));
    std::normal_distribution<float> embedding(0.0F, 0.036F);
    for (int i = 0; i < 2'000'000; ++i) ASSERT_TRUE(matches_reference(std::bit_cast<std::uint32_t>(embedding(random))));
}

TEST(ShortestFloat, DigitsAreShortestAndNearest) {
    struct Case {
        float value;
        std::uint32_t digits;
        std::int32_t exponent;
    };
    const Case cases[] = {
        {1.0F, 1, 0},
        {0.1F, 1, -1},
        {1e13F, 1, 13},
        {123456789.0F, 12345679, 1},
        {std::numeric_limits<float>::max(), 34028235, 31},
        {std::numeric_limits<float>::denorm_min(), 1, -45},
        // 2^24 + 2: nine digits are needed; 16777218 has no shorter twin.
        {16777218.0F, 16777218, 0},
    };
    for (const Case& c : cases) {
        const DecimalFloat decimal = shortest_decimal(c.value);
        EXPECT_EQ(decimal.digits, c.digits) << c.value;
        EXPECT_EQ(decimal.exponent, c.exponent) << c.value;
    }
}

}  // namespace
}  // namespace quistal::json
