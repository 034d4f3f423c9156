/*
 * Builds JSON text by appending to the caller's string. Value methods, and `key`, first call
 * `before_value`, which puts a comma if `after_value_` is set, then write their text and update
 * the flag. That single flag replaces a stack of open containers: opening one or writing a key
 * clears it, and finishing a value or closing a container sets it. Nothing checks nesting, so
 * begin and end calls must be paired by the caller.
 */
#include "platform/json/json_writer.h"

#include "platform/json/shortest_float.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace quistal::json {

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
            // The whole run goes over in one piece, since lead and continuation bytes are all 0x80
            // or above and a multi-byte character is therefore never split.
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
    std::array<char, kMaxF32Chars> buffer{};
    char* end = write_f32(buffer.data(), value);
    out.append(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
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
    // The closed object is itself a value of its parent, so whatever follows it there needs a
    // comma.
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
    // Cleared so that the value follows the colon directly; the value then sets it again, giving
    // "a":1,"b":2.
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
    // The largest 64-bit value has 20 digits, so the buffer always suffices and `error` needs no
    // check.
    const auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    out_.append(buffer.data(), end);
    after_value_ = true;
}

void Writer::f32(float value) {
    // Tested before `before_value`, because `null` puts its own comma and a second one would break
    // the JSON.
    if (!std::isfinite(value)) {
        null();
        return;
    }
    before_value();
    append_f32(out_, value);
    after_value_ = true;
}

void Writer::f32_array(std::span<const float> values) {
    begin_array();
    // Each element takes at most kMaxF32Chars plus its comma.
    constexpr std::size_t kBlock = 128;
    // Left uninitialised: every byte appended was written first.
    std::array<char, kBlock * (kMaxF32Chars + 1)> buffer;
    for (std::size_t start = 0; start < values.size(); start += kBlock) {
        char* out = buffer.data();
        for (const float value : values.subspan(start, std::min(kBlock, values.size() - start))) {
            // The comma goes into the buffer, as `before_value` would put it in `out_` ahead of
            // text still waiting here. The flag carries over between blocks, so the 129th element,
            // first of the second block, still gets its comma.
            if (after_value_) *out++ = ',';
            after_value_ = true;
            if (std::isfinite(value)) {
                out = write_f32(out, value);
            } else {
                std::memcpy(out, "null", 4);
                out += 4;
            }
        }
        out_.append(buffer.data(), static_cast<std::size_t>(out - buffer.data()));
    }
    // An empty span skips the loop and yields [].
    end_array();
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
