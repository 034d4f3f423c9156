#include "platform/json/json_writer.h"

#include "platform/text/utf8.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace quistal::json {
namespace {

void append_exponent(std::string& out, int exponent) {
    out.push_back('e');
    std::array<char, 8> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), exponent);
    out.append(buffer.data(), end);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Non-ASCII text is written as it is; bytes that are not UTF-8 become U+FFFD so
            // that the output is always valid JSON.
            std::size_t run_end = i;
            while (run_end < text.size() && static_cast<unsigned char>(text[run_end]) >= 0x80) ++run_end;
            utf8::append_lossy(out, text.substr(i, run_end - i));
            i = run_end;
            continue;
        }
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
            if (c < 0x20) {
                out.append("\\u00");
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0x0F]);
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
        ++i;
    }
    out.push_back('"');
}

void append_f32(std::string& out, float value) {
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0.0F) {
        out.append("0.0");
        return;
    }
    // The shortest round-trip digits come from to_chars; only the layout is ours, since
    // to_chars writes exponents as "e-07" and whole numbers without a fraction. No allocation:
    // shard files write hundreds of millions of these.
    std::array<char, 32> buffer{};
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const std::size_t e_at = scientific.find('e');
    std::array<char, 16> digit_buffer{};
    std::size_t digit_count = 0;
    for (char c : scientific.substr(0, e_at)) {
        if (c != '.') digit_buffer[digit_count++] = c;
    }
    const std::string_view digits(digit_buffer.data(), digit_count);
    int exponent = 0;
    const std::string_view exponent_text = scientific.substr(e_at + 1);
    std::from_chars(exponent_text.data() + (exponent_text.front() == '+' ? 1 : 0),
                    exponent_text.data() + exponent_text.size(), exponent);

    // value = digits * 10^k, and 10^(kk-1) <= value < 10^kk.
    const int length = static_cast<int>(digits.size());
    const int kk = exponent + 1;
    const int k = kk - length;
    if (k >= 0 && kk <= 13) {
        out.append(digits);
        out.append(static_cast<std::size_t>(k), '0');
        out.append(".0");
    } else if (kk > 0 && kk <= 13) {
        out.append(digits.substr(0, static_cast<std::size_t>(kk)));
        out.push_back('.');
        out.append(digits.substr(static_cast<std::size_t>(kk)));
    } else if (kk > -6 && kk <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-kk), '0');
        out.append(digits);
    } else if (length == 1) {
        out.append(digits);
        append_exponent(out, kk - 1);
    } else {
        out.push_back(digits.front());
        out.push_back('.');
        out.append(digits.substr(1));
        append_exponent(out, kk - 1);
    }
}

std::string format_f32(float value) {
    std::string out;
    append_f32(out, value);
    return out;
}

void Writer::before_value() {
    if (after_value_) out_.push_back(',');
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    after_value_ = false;
}

void Writer::end_object() {
    out_.push_back('}');
    after_value_ = true;
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    after_value_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    after_value_ = true;
}

void Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_.push_back(':');
    after_value_ = false;
}

void Writer::null() {
    before_value();
    out_.append("null");
    after_value_ = true;
}

void Writer::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
    after_value_ = true;
}

void Writer::u64(std::uint64_t value) {
    before_value();
    std::array<char, 24> buffer{};
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), end);
    after_value_ = true;
}

void Writer::f32(float value) {
    if (!std::isfinite(value)) {
        null();
        return;
    }
    before_value();
    append_f32(out_, value);
    after_value_ = true;
}

void Writer::string(std::string_view text) {
    before_value();
    append_string(out_, text);
    after_value_ = true;
}

void Writer::optional_string(const std::optional<std::string>& text) {
    if (text) {
        string(*text);
    } else {
        null();
    }
}

void Writer::optional_u32(const std::optional<std::uint32_t>& value) {
    if (value) {
        u64(*value);
    } else {
        null();
    }
}

void Writer::string_list(const std::vector<std::string>& texts) {
    begin_array();
    for (const std::string& text : texts) {
        string(text);
    }
    end_array();
}

}  // namespace quistal::json
