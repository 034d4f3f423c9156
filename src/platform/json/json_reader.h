// Reading JSON: a parsed document and read-only views of its values.
//
// `Document::parse` validates the whole text (UTF-8 included) with simdjson and keeps the
// parsed form; `Value` is a small view into it, valid while its document lives and cheap to
// copy. Integers that do not fit 64 bits read as floating-point numbers, as a JavaScript number
// would; other numbers outside the double range fail the parse. A parsed document does not
// change, so its values may be read from several threads at once. For very large files
// (vector shards) `parse_file` avoids copying the text once more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quistal::json {

enum class Kind {
    Null,
    Bool,
    Int,     // an integer that fits a signed 64-bit integer
    UInt,    // an integer above the signed 64-bit range that fits an unsigned one
    Double,  // any number with a fraction or an exponent, or an integer beyond 64 bits
    String,
    Array,
    Object,
};

class Value {
public:
    [[nodiscard]] Kind kind() const;
    [[nodiscard]] bool is_null() const { return kind() == Kind::Null; }
    [[nodiscard]] bool is_bool() const { return kind() == Kind::Bool; }
    [[nodiscard]] bool is_number() const;
    [[nodiscard]] bool is_string() const { return kind() == Kind::String; }
    [[nodiscard]] bool is_array() const { return kind() == Kind::Array; }
    [[nodiscard]] bool is_object() const { return kind() == Kind::Object; }

    // Accessors; each requires the matching kind.
    [[nodiscard]] bool as_bool() const;
    [[nodiscard]] std::int64_t as_int() const;
    [[nodiscard]] std::uint64_t as_uint() const;
    // Any number as a double.
    [[nodiscard]] double as_double() const;
    // Valid while the document lives.
    [[nodiscard]] std::string_view as_string() const;

    // The elements of an array, in order.
    [[nodiscard]] std::vector<Value> elements() const;
    // The number of elements of an array or members of an object.
    [[nodiscard]] std::size_t size() const;
    // The members of an object in document order (duplicate keys included).
    [[nodiscard]] std::vector<std::pair<std::string_view, Value>> members() const;
    // The value of an object's member; of duplicate keys the last one counts. Absent when the
    // key is not there or this is not an object.
    [[nodiscard]] std::optional<Value> find(std::string_view key) const;

private:
    friend class Document;
    friend struct ValueAccess;
    Value() = default;

    // Holds a simdjson element (a document pointer and a tape index) without exposing
    // simdjson to every includer.
    alignas(8) unsigned char element_[16] = {};
};

class Document {
public:
    [[nodiscard]] static std::expected<Document, std::string> parse(std::string_view text);
    [[nodiscard]] static std::expected<Document, std::string> parse_file(const std::filesystem::path& path);

    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    [[nodiscard]] Value root() const;

private:
    struct Impl;
    explicit Document(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What a value is, in the words of error messages: null; boolean `true`; integer `5`;
// floating point `2.5`; string "text"; sequence; map.
[[nodiscard]] std::string describe(const Value& value);

// "invalid type: <describe(found)>, expected <expected>".
[[nodiscard]] std::string invalid_type(const Value& found, std::string_view expected);

}  // namespace quistal::json
