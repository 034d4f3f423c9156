/*
 * Parses JSON text or a file with simdjson's DOM parser and exposes the tree through small value
 * handles. Document::parse and Document::parse_file both go through parse_into, which retries once
 * with oversized integers rewritten as doubles. The parser and the root element then live together
 * on the heap, owned by the Document. A Value holds the bytes of a simdjson element that points
 * into that parser, so it may be used only while its Document is alive. Check kind() before the
 * typed accessors, since they unwrap without testing. The last functions turn values into text for
 * type errors.
 */
#include "platform/json/json_reader.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>
#include <type_traits>

namespace quistal::json {

// Converts between a Value's raw bytes and the simdjson element they represent. The assertions
// guard the byte copies: the element must fit the storage, need no more than 8-byte alignment and
// be trivially copyable. A simdjson upgrade that breaks one of these stops the build.
struct ValueAccess {
    static_assert(sizeof(simdjson::dom::element) <= sizeof(Value::element_));
    static_assert(alignof(simdjson::dom::element) <= 8);
    static_assert(std::is_trivially_copyable_v<simdjson::dom::element>);

    static simdjson::dom::element element(const Value& value) {
        simdjson::dom::element element;
        // Copies the bytes instead of casting the pointer, because the storage is not declared as
        // an element and reading it through a cast would break the aliasing rules.
        std::memcpy(static_cast<void*>(&element), value.element_, sizeof(element));
        return element;
    }

    static Value wrap(simdjson::dom::element element) {
        Value value;
        std::memcpy(value.element_, static_cast<const void*>(&element), sizeof(element));
        return value;
    }
};

namespace {

using simdjson::dom::element_type;

// Accepts an optional minus followed by digits only: "-12" passes, while "", "-", "1.0" and "1e5"
// do not.
bool is_integer_token(std::string_view token) {
    const std::size_t start = (!token.empty() && token.front() == '-') ? 1 : 0;
    if (start == token.size()) return false;
    for (std::size_t i = start; i < token.size(); ++i) {
        if (token[i] < '0' || token[i] > '9') return false;
    }
    return true;
}

// Needs a non-empty token that is_integer_token accepted. Negatives are tried as signed and the
// rest as unsigned, so 18446744073709551615 fits and 18446744073709551616 does not.
bool fits_64_bits(std::string_view token) {
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (token.front() == '-') {
        std::int64_t value = 0;
        return std::from_chars(first, last, value).ec == std::errc{};
    }
    std::uint64_t value = 0;
    return std::from_chars(first, last, value).ec == std::errc{};
}

// simdjson rejects integers beyond 64 bits; a JavaScript page may still send one (a count of
// 2^64, say). Giving such tokens a fraction makes them read as the double they stand for, so
// that the reader of the value, not the parse of the whole text, decides about them.
std::optional<std::string> widen_big_integers(std::string_view text) {
    std::string widened;
    bool changed = false;
    // Everything before this index is already in `widened`; unchanged text is copied in bulk only
    // when a token needs rewriting.
    std::size_t copied_to = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that an escaped quote does not end the string
                // and expose its digits to rewriting.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) continue;
        std::size_t end = i;
        // strchr also matches the terminating zero of its set, so a zero byte in the text has to
        // be excluded separately.
        while (end < text.size() && text[end] != '\0' && std::strchr("+-.eE0123456789", text[end]) != nullptr) {
            ++end;
        }
        const std::string_view token = text.substr(i, end - i);
        if (is_integer_token(token) && !fits_64_bits(token)) {
            // In [1,18446744073709551616] the big token spans indices 3 to 22. The text up to 23
            // is copied, ".0" follows, and the closing bracket is added after the loop.
            widened.append(text.substr(copied_to, end - copied_to));
            widened.append(".0");
            copied_to = end;
            changed = true;
        }
        // The token holds at least the character at i, so this never steps back; the loop's
        // increment then lands on `end`.
        i = end - 1;
    }
    if (!changed) return std::nullopt;
    widened.append(text.substr(copied_to));
    return widened;
}

// Writes the shortest digits that read back as the same double, without an exponent. Whole numbers
// gain ".0", so 3 becomes "3.0" and cannot be mistaken for an integer in a message.
std::string shortest_decimal(double value) {
    // Fixed notation can be long: the largest double has 309 digits before the point, and the
    // smallest needs over 320 characters.
    std::array<char, 400> buffer{};
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
    std::string text(buffer.data(), end);
    if (text.find('.') == std::string::npos) text.append(".0");
    return text;
}

std::string quoted_for_message(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\0': out.append("\\0"); break;
        default:
            if (byte < 0x20) {
                out.append("\\u{");
                out.push_back(kHex[byte >> 4]);
                out.push_back(kHex[byte & 0x0F]);
                out.push_back('}');
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

}  // namespace

// Keeps the root beside the parser whose memory it refers to. Moving a Document moves only the
// pointer to this pair, so existing Values stay valid.
struct Document::Impl {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
};

Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The move operations and destructor are defined here because destroying the unique_ptr needs the
// complete Impl.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

namespace {

// Parses into `impl`; `padded` says whether `text` already carries simdjson's padding, which
// spares copying a large file once more.
simdjson::error_code parse_into(simdjson::dom::parser& parser, simdjson::dom::element& root, std::string_view text,
                                bool padded) {
    // The third argument asks simdjson to make a padded copy when the text has no padding of its
    // own.
    simdjson::error_code error = parser.parse(text.data(), text.size(), !padded).get(root);
    // Only a number error triggers the rewriting scan, so text that parses at once does not pay
    // for it. If nothing needed widening, the first error stands.
    if (error == simdjson::NUMBER_ERROR) {
        if (const std::optional<std::string> widened = widen_big_integers(text)) {
            error = parser.parse(widened->data(), widened->size()).get(root);
        }
    }
    return error;
}

}  // namespace

std::expected<Document, std::string> Document::parse(std::string_view text) {
    // The parser lives on the heap: values point into its tape, so it must not move.
    auto impl = std::make_unique<Impl>();
    // Passes false because a string_view promises no readable bytes past its end.
    if (const simdjson::error_code error = parse_into(impl->parser, impl->root, text, false);
        error != simdjson::SUCCESS) {
        return std::unexpected(std::string("invalid JSON: ") + simdjson::error_message(error));
    }
    return Document(std::move(impl));
}

std::expected<Document, std::string> Document::parse_file(const std::filesystem::path& path) {
    simdjson::padded_string content;
    if (const simdjson::error_code error = simdjson::padded_string::load(path.string()).get(content);
        error != simdjson::SUCCESS) {
        return std::unexpected("failed to read " + path.string() + ": " + simdjson::error_message(error));
    }
    auto impl = std::make_unique<Impl>();
    // The file buffer may go away on return: the DOM keeps its numbers and strings in the parser's
    // own memory.
    if (const simdjson::error_code error = parse_into(impl->parser, impl->root, std::string_view(content), true);
        error != simdjson::SUCCESS) {
        return std::unexpected("invalid JSON in " + path.string() + ": " + simdjson::error_message(error));
    }
    return Document(std::move(impl));
}

Value Document::root() const { return ValueAccess::wrap(impl_->root); }

// simdjson uses the unsigned type only for integers above the signed range, so 5 is Int and
// 9223372036854775808 is UInt.
Kind Value::kind() const {
    switch (ValueAccess::element(*this).type()) {
    case element_type::NULL_VALUE: return Kind::Null;
    case element_type::BOOL: return Kind::Bool;
    case element_type::INT64: return Kind::Int;
    case element_type::UINT64: return Kind::UInt;
    case element_type::DOUBLE: return Kind::Double;
    case element_type::STRING: return Kind::String;
    case element_type::ARRAY: return Kind::Array;
    case element_type::OBJECT: return Kind::Object;
    }
    return Kind::Null;
}

bool Value::is_number() const {
    const Kind k = kind();
    return k == Kind::Int || k == Kind::UInt || k == Kind::Double;
}

// Valid only when kind() is Bool; value_unsafe skips the error check. The accessors below rely on
// the caller in the same way.
bool Value::as_bool() const { return ValueAccess::element(*this).get_bool().value_unsafe(); }

std::int64_t Value::as_int() const { return ValueAccess::element(*this).get_int64().value_unsafe(); }

std::uint64_t Value::as_uint() const { return ValueAccess::element(*this).get_uint64().value_unsafe(); }

// Needs is_number() to hold. Integers are converted here and may round beyond 2^53:
// 9007199254740993 becomes 9007199254740992.
double Value::as_double() const {
    const simdjson::dom::element element = ValueAccess::element(*this);
    switch (element.type()) {
    case element_type::INT64: return static_cast<double>(element.get_int64().value_unsafe());
    case element_type::UINT64: return static_cast<double>(element.get_uint64().value_unsafe());
    default: return element.get_double().value_unsafe();
    }
}

// The view points into the parser's string storage, so it must not outlive the Document.
std::string_view Value::as_string() const { return ValueAccess::element(*this).get_string().value_unsafe(); }

// A value that is not an array gives an empty vector, just as an empty array does; check kind() to
// tell them apart.
std::vector<Value> Value::elements() const {
    std::vector<Value> out;
    simdjson::dom::array array;
    if (ValueAccess::element(*this).get_array().get(array) != simdjson::SUCCESS) return out;
    out.reserve(array.size());
    for (simdjson::dom::element element : array) {
        out.push_back(ValueAccess::wrap(element));
    }
    return out;
}

// Counts array elements or object members; scalars, strings and null give 0.
std::size_t Value::size() const {
    const simdjson::dom::element element = ValueAccess::element(*this);
    simdjson::dom::array array;
    if (element.get_array().get(array) == simdjson::SUCCESS) return array.size();
    simdjson::dom::object object;
    if (element.get_object().get(object) == simdjson::SUCCESS) return object.size();
    return 0;
}

// Keeps document order and repeated keys. The keys are views into the Document's memory, and a
// non-object gives an empty vector.
std::vector<std::pair<std::string_view, Value>> Value::members() const {
    std::vector<std::pair<std::string_view, Value>> out;
    simdjson::dom::object object;
    if (ValueAccess::element(*this).get_object().get(object) != simdjson::SUCCESS) return out;
    out.reserve(object.size());
    for (const simdjson::dom::key_value_pair member : object) {
        out.emplace_back(member.key, ValueAccess::wrap(member.value));
    }
    return out;
}

// Scans every member without stopping at a match, so the last duplicate wins: {"a":1,"a":2} gives
// 2 for "a". A missing key and a non-object both give nullopt, whereas a member set to null gives
// a Value of Kind::Null.
std::optional<Value> Value::find(std::string_view key) const {
    simdjson::dom::object object;
    if (ValueAccess::element(*this).get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::optional<Value> found;
    for (const simdjson::dom::key_value_pair member : object) {
        if (member.key == key) found = ValueAccess::wrap(member.value);
    }
    return found;
}

// Scalars are shown with their value, such as integer `5` or floating point `1.5`; arrays and
// objects are only named, which keeps messages short.
std::string describe(const Value& value) {
    switch (value.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(value.as_int()) + "`";
    case Kind::UInt: return "integer `" + std::to_string(value.as_uint()) + "`";
    case Kind::Double: return "floating point `" + shortest_decimal(value.as_double()) + "`";
    case Kind::String: return "string " + quoted_for_message(value.as_string());
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
    }
    return "null";
}

// With `expected` as "a boolean", the number 5 gives: invalid type: integer `5`, expected a
// boolean.
std::string invalid_type(const Value& found, std::string_view expected) {
    std::string message = "invalid type: ";
    message.append(describe(found));
    message.append(", expected ");
    message.append(expected);
    return message;
}

}  // namespace quistal::json
