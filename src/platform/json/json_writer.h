// A compact JSON writer: no spaces, no line breaks, keys in the order the caller writes them.
//
// The writer appends to a caller-owned string and puts the commas itself; the caller writes
// keys and values in a well-formed order (a key only directly inside an object, one value per
// key). Strings are escaped as JSON requires and stay UTF-8; a byte sequence that is not UTF-8
// is written as U+FFFD so that the output is always valid JSON. 32-bit floats take their
// shortest round-trip form (`format_f32`). One writer per thread; it holds no global state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quistal::json {

class Writer {
public:
    // Appends to `out`, which must outlive the writer.
    explicit Writer(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void u64(std::uint64_t value);
    // The shortest form that reads back as the same float; null when not finite.
    void f32(float value);
    void string(std::string_view text);
    // An array of `f32` values; written in blocks, since shard vectors hold hundreds each.
    void f32_array(std::span<const float> values);

    void optional_string(const std::optional<std::string>& text);
    void optional_u32(const std::optional<std::uint32_t>& value);
    void string_list(const std::vector<std::string>& texts);

private:
    void before_value();

    std::string& out_;
    // Whether the last thing written completes a value, so that the next key or element needs
    // a comma first.
    bool after_value_ = false;
};

// Appends `text` as a quoted JSON string.
void append_string(std::string& out, std::string_view text);

// The shortest decimal text that reads back as `value`, always with a fraction or an exponent:
// 0.0, 1.0, -1.5, 0.1, 0.000001, 1e-7, 1.25e-10, 123456790.0, 1e13, 3.4028235e38.
// Magnitudes from 1e-6 up to below 1e13 are written plainly, others with an exponent.
// Precondition: `value` is finite.
[[nodiscard]] std::string format_f32(float value);
void append_f32(std::string& out, float value);

}  // namespace quistal::json
