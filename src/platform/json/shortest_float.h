// Shortest round-trip decimal digits of a 32-bit float, and its JSON layout written straight
// into a caller's buffer.
//
// `shortest_decimal` finds the fewest decimal digits that read back as the same float, the
// nearest such number to the float's exact value when several have that length (the digits
// std::to_chars picks), by the Ryu method: 64-bit multiplications by precomputed powers of five
// instead of big-number arithmetic. It exists because vector shards write tens of millions of
// floats at a time, and std::to_chars followed by re-reading its text ran at a third of the
// disk's speed.
//
// Pure functions without state; any thread.
#pragma once

#include <cstdint>

namespace quistal::json {

// value = digits * 10^exponent, with `digits` free of trailing zeros unless it is 0.
struct DecimalFloat {
    std::uint32_t digits = 0;
    std::int32_t exponent = 0;
};

// Precondition: `value` is finite and not negative.
[[nodiscard]] DecimalFloat shortest_decimal(float value);

// The most characters `write_f32` writes: "-0.00000123456789" and "-1.23456789e-38" fit.
inline constexpr int kMaxF32Chars = 24;

// Writes the JSON text of a finite float at `out`, which has room for `kMaxF32Chars`, and answers
// the end: shortest digits, always with a fraction or an exponent; magnitudes from 1e-6 up to
// below 1e13 plainly, others as d[.ddd]e[-]x (0.0, -1.5, 1e-7, 1.25e-10, 123456790.0, 1e13).
char* write_f32(char* out, float value);

}  // namespace quistal::json
