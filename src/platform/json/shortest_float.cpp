#include "platform/json/shortest_float.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>

namespace quistal::json {
namespace {

constexpr int kMantissaBits = 23;
constexpr int kExponentBias = 127;
// The powers of five below are kept with this many significant bits.
constexpr int kPow5InverseBits = 59;
constexpr int kPow5Bits = 61;

// ceil(log2(5^e)) for 0 < e <= 3528, and 1 for e == 0.
constexpr int pow5_bits(int e) { return static_cast<int>((static_cast<std::uint32_t>(e) * 1217359U) >> 19U) + 1; }
// floor(log10(2^e)) for 0 <= e <= 1650.
constexpr std::uint32_t log10_pow2(int e) { return (static_cast<std::uint32_t>(e) * 78913U) >> 18U; }
// floor(log10(5^e)) for 0 <= e <= 2620.
constexpr std::uint32_t log10_pow5(int e) { return (static_cast<std::uint32_t>(e) * 732923U) >> 20U; }

// The table entries are worked out at compile time in 128 bits (a GCC extension).
__extension__ using u128 = unsigned __int128;

constexpr u128 pow5(int e) {
    u128 value = 1;
    for (int i = 0; i < e; ++i) value *= 5;
    return value;
}

// floor(2^shift / divisor) by long division, for quotients that fit 64 bits.
constexpr std::uint64_t floor_pow2_div(int shift, u128 divisor) {
    u128 remainder = 0;
    std::uint64_t quotient = 0;
    for (int bit = shift; bit >= 0; --bit) {
        remainder = (remainder << 1U) | (bit == shift ? 1U : 0U);
        quotient <<= 1U;
        if (remainder >= divisor) {
            remainder -= divisor;
            quotient |= 1U;
        }
    }
    return quotient;
}

// Largest index used: floats reach 10^31 for positive binary exponents and 5^48 for negative ones.
constexpr int kInverseTableSize = 32;
constexpr int kTableSize = 49;

// [q] = floor(2^(pow5_bits(q) - 1 + 59) / 5^q) + 1: multiplying by it and shifting divides by 5^q.
constexpr auto kPow5InverseSplit = [] {
    std::array<std::uint64_t, kInverseTableSize> table{};
    for (int q = 0; q < kInverseTableSize; ++q) {
        table[static_cast<std::size_t>(q)] = floor_pow2_div(pow5_bits(q) - 1 + kPow5InverseBits, pow5(q)) + 1;
    }
    return table;
}();

// [i] = the top 61 bits of 5^i: floor(5^i / 2^(pow5_bits(i) - 61)).
constexpr auto kPow5Split = [] {
    std::array<std::uint64_t, kTableSize> table{};
    for (int i = 0; i < kTableSize; ++i) {
        const int shift = pow5_bits(i) - kPow5Bits;
        const u128 value = pow5(i);
        table[static_cast<std::size_t>(i)] =
            static_cast<std::uint64_t>(shift >= 0 ? value >> static_cast<unsigned>(shift)
                                                  : value << static_cast<unsigned>(-shift));
    }
    return table;
}();

// (m * factor) >> shift, for shift > 32, in 64-bit steps.
std::uint32_t mul_shift(std::uint32_t m, std::uint64_t factor, int shift) {
    const auto low = static_cast<std::uint32_t>(factor);
    const auto high = static_cast<std::uint32_t>(factor >> 32U);
    const std::uint64_t bits0 = static_cast<std::uint64_t>(m) * low;
    const std::uint64_t bits1 = static_cast<std::uint64_t>(m) * high;
    const std::uint64_t sum = (bits0 >> 32U) + bits1;
    return static_cast<std::uint32_t>(sum >> static_cast<unsigned>(shift - 32));
}

std::uint32_t mul_pow5_inverse_div_pow2(std::uint32_t m, std::uint32_t q, int j) {
    return mul_shift(m, kPow5InverseSplit[q], j);
}

std::uint32_t mul_pow5_div_pow2(std::uint32_t m, std::uint32_t i, int j) { return mul_shift(m, kPow5Split[i], j); }

bool multiple_of_pow5(std::uint32_t value, std::uint32_t p) {
    std::uint32_t count = 0;
    while (value % 5 == 0) {
        value /= 5;
        ++count;
    }
    return count >= p;
}

bool multiple_of_pow2(std::uint32_t value, std::uint32_t p) { return (value & ((1U << p) - 1)) == 0; }

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of `value` ending just before `end`.
void write_digits_backwards(char* end, std::uint32_t value) {
    char* p = end;
    while (value >= 100) {
        const std::uint32_t pair = (value % 100) * 2;
        value /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + pair, 2);
    }
    if (value >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + value * 2, 2);
    } else {
        *--p = static_cast<char>('0' + value);
    }
}

int decimal_length(std::uint32_t value) {
    int length = 1;
    while (value >= 10) {
        value /= 10;
        ++length;
    }
    return length;
}

char* write_exponent(char* out, int exponent) {
    *out++ = 'e';
    if (exponent < 0) {
        *out++ = '-';
        exponent = -exponent;
    }
    const int length = decimal_length(static_cast<std::uint32_t>(exponent));
    write_digits_backwards(out + length, static_cast<std::uint32_t>(exponent));
    return out + length;
}

}  // namespace

DecimalFloat shortest_decimal(float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t ieee_mantissa = bits & ((1U << kMantissaBits) - 1);
    const std::uint32_t ieee_exponent = (bits >> kMantissaBits) & 0xFFU;
    if (ieee_exponent == 0 && ieee_mantissa == 0) return {};

    // value = m2 * 2^e2, with two extra bits so the halfway points to both neighbours are whole.
    int e2 = 0;
    std::uint32_t m2 = 0;
    if (ieee_exponent == 0) {
        e2 = 1 - kExponentBias - kMantissaBits - 2;
        m2 = ieee_mantissa;
    } else {
        e2 = static_cast<int>(ieee_exponent) - kExponentBias - kMantissaBits - 2;
        m2 = (1U << kMantissaBits) | ieee_mantissa;
    }
    // Round-half-even reading: an even mantissa owns the halfway points to its neighbours.
    const bool accept_bounds = (m2 & 1U) == 0;

    // The float and the halfway points below and above it; the gap below is half as wide at
    // the bottom of a binade.
    const std::uint32_t mv = 4 * m2;
    const std::uint32_t mp = 4 * m2 + 2;
    const std::uint32_t mm_shift = (ieee_mantissa != 0 || ieee_exponent <= 1) ? 1U : 0U;
    const std::uint32_t mm = 4 * m2 - 1 - mm_shift;

    // The three scaled to a power of ten, truncated; and whether the truncation dropped only zeros.
    std::uint32_t vr = 0;
    std::uint32_t vp = 0;
    std::uint32_t vm = 0;
    int e10 = 0;
    bool vm_trailing_zeros = false;
    bool vr_trailing_zeros = false;
    std::uint8_t last_removed_digit = 0;
    if (e2 >= 0) {
        const std::uint32_t q = log10_pow2(e2);
        e10 = static_cast<int>(q);
        const int k = kPow5InverseBits + pow5_bits(static_cast<int>(q)) - 1;
        const int i = -e2 + static_cast<int>(q) + k;
        vr = mul_pow5_inverse_div_pow2(mv, q, i);
        vp = mul_pow5_inverse_div_pow2(mp, q, i);
        vm = mul_pow5_inverse_div_pow2(mm, q, i);
        if (q != 0 && (vp - 1) / 10 <= vm / 10) {
            // The digit just below the cut decides the rounding even when no digit is removed.
            const int l = kPow5InverseBits + pow5_bits(static_cast<int>(q - 1)) - 1;
            last_removed_digit =
                static_cast<std::uint8_t>(mul_pow5_inverse_div_pow2(mv, q - 1, -e2 + static_cast<int>(q) - 1 + l) % 10);
        }
        if (q <= 9) {
            // At most one of mp, mv and mm is a multiple of 5.
            if (mv % 5 == 0) {
                vr_trailing_zeros = multiple_of_pow5(mv, q);
            } else if (accept_bounds) {
                vm_trailing_zeros = multiple_of_pow5(mm, q);
            } else {
                vp -= multiple_of_pow5(mp, q) ? 1U : 0U;
            }
        }
    } else {
        const std::uint32_t q = log10_pow5(-e2);
        e10 = static_cast<int>(q) + e2;
        const int i = -e2 - static_cast<int>(q);
        const int k = pow5_bits(i) - kPow5Bits;
        int j = static_cast<int>(q) - k;
        vr = mul_pow5_div_pow2(mv, static_cast<std::uint32_t>(i), j);
        vp = mul_pow5_div_pow2(mp, static_cast<std::uint32_t>(i), j);
        vm = mul_pow5_div_pow2(mm, static_cast<std::uint32_t>(i), j);
        if (q != 0 && (vp - 1) / 10 <= vm / 10) {
            j = static_cast<int>(q) - 1 - (pow5_bits(i + 1) - kPow5Bits);
            last_removed_digit = static_cast<std::uint8_t>(mul_pow5_div_pow2(mv, static_cast<std::uint32_t>(i + 1), j) % 10);
        }
        if (q <= 1) {
            // mv has at least two trailing zero bits; mm has one exactly when mm_shift is 1.
            vr_trailing_zeros = true;
            if (accept_bounds) {
                vm_trailing_zeros = mm_shift == 1;
            } else {
                --vp;
            }
        } else if (q < 31) {
            vr_trailing_zeros = multiple_of_pow2(mv, q - 1);
        }
    }

    // Drop digits while the interval still holds a number with fewer of them.
    int removed = 0;
    std::uint32_t output = 0;
    if (vm_trailing_zeros || vr_trailing_zeros) {
        while (vp / 10 > vm / 10) {
            vm_trailing_zeros &= vm % 10 == 0;
            vr_trailing_zeros &= last_removed_digit == 0;
            last_removed_digit = static_cast<std::uint8_t>(vr % 10);
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        if (vm_trailing_zeros) {
            while (vm % 10 == 0) {
                vr_trailing_zeros &= last_removed_digit == 0;
                last_removed_digit = static_cast<std::uint8_t>(vr % 10);
                vr /= 10;
                vp /= 10;
                vm /= 10;
                ++removed;
            }
        }
        if (vr_trailing_zeros && last_removed_digit == 5 && vr % 2 == 0) {
            // Exactly halfway: round to even.
            last_removed_digit = 4;
        }
        output = vr + (((vr == vm && (!accept_bounds || !vm_trailing_zeros)) || last_removed_digit >= 5) ? 1U : 0U);
    } else {
        while (vp / 10 > vm / 10) {
            last_removed_digit = static_cast<std::uint8_t>(vr % 10);
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        output = vr + ((vr == vm || last_removed_digit >= 5) ? 1U : 0U);
    }
    int exponent = e10 + removed;
    while (output % 10 == 0) {
        output /= 10;
        ++exponent;
    }
    return DecimalFloat{output, exponent};
}

char* write_f32(char* out, float value) {
    // Digits go straight to their place and gaps are filled byte by byte: copies of a varying
    // length would each be a library call, and those cost more than the digits themselves.
    if (std::signbit(value)) {
        *out++ = '-';
        value = -value;
    }
    if (value == 0.0F) {
        out[0] = '0';
        out[1] = '.';
        out[2] = '0';
        return out + 3;
    }
    const DecimalFloat decimal = shortest_decimal(value);
    const int length = decimal_length(decimal.digits);

    // value = digits * 10^k, and 10^(kk-1) <= value < 10^kk.
    const int k = decimal.exponent;
    const int kk = k + length;
    if (k >= 0 && kk <= 13) {
        write_digits_backwards(out + length, decimal.digits);
        out += length;
        for (int i = 0; i < k; ++i) *out++ = '0';
        out[0] = '.';
        out[1] = '0';
        return out + 2;
    }
    if (kk > 0 && kk <= 13) {
        // The digits one place to the right, then the whole part moved back over the point.
        write_digits_backwards(out + length + 1, decimal.digits);
        for (int i = 0; i < kk; ++i) out[i] = out[i + 1];
        out[kk] = '.';
        return out + length + 1;
    }
    if (kk > -6 && kk <= 0) {
        out[0] = '0';
        out[1] = '.';
        out += 2;
        for (int i = 0; i < -kk; ++i) *out++ = '0';
        write_digits_backwards(out + length, decimal.digits);
        return out + length;
    }
    if (length == 1) {
        *out++ = static_cast<char>('0' + decimal.digits);
    } else {
        write_digits_backwards(out + length + 1, decimal.digits);
        out[0] = out[1];
        out[1] = '.';
        out += length + 1;
    }
    return write_exponent(out, kk - 1);
}

}  // namespace quistal::json
