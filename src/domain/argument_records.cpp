/*
 * Turns JSON command arguments into typed records, or into an error text that says what was found
 * and what was expected. Each record type has a table that ties a key to a member, and read_record
 * walks that table for a JSON object by key or for a JSON array by position. The member's type
 * selects the reader and decides whether the field may be missing, so a new field needs a table
 * row and no parsing code. The readers stop at the first fault and answer no partial record.
 */
#include "domain/argument_records.h"

#include <array>
#include <map>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace quistal::models {
namespace {

// A JSON array read element by element with `read`; the first failing element fails the list.
template <typename Read>
auto read_sequence(const json::Value& value, Read read)
    -> std::expected<std::vector<typename std::invoke_result_t<Read, const json::Value&>::value_type>, std::string> {
    using Element = typename std::invoke_result_t<Read, const json::Value&>::value_type;
    // An empty array passes and gives an empty list; null is not an array and is a type error.
    if (!value.is_array()) return std::unexpected(json::invalid_type(value, "a sequence"));
    std::vector<Element> elements;
    for (const json::Value& element : value.elements()) {
        auto read_element = read(element);
        if (!read_element) return std::unexpected(std::move(read_element.error()));
        elements.push_back(std::move(*read_element));
    }
    return elements;
}

// Where a field's value goes; an optional text is the only kind of field that may be absent.
template <typename Record>
using FieldTarget = std::variant<std::string Record::*, std::optional<std::string> Record::*, bool Record::*,
                                 std::vector<std::string> Record::*>;

// One table row. The alternative held by target carries the member's type, which read_field uses
// to pick a reader and required uses to tell optional from mandatory fields.
template <typename Record>
struct Field {
    std::string_view key;
    FieldTarget<Record> target;

    [[nodiscard]] bool required() const {
        return !std::holds_alternative<std::optional<std::string> Record::*>(target);
    }
};

// What the generic readers need to know about one record type. The name goes into the error for a
// value that is neither object nor array, the length text into the error for a short array. The
// span borrows its rows, so the table must outlive the shape.
template <typename Record>
struct Shape {
    std::string_view name_text;
    std::string_view length_text;
    std::span<const Field<Record>> fields;  // declaration order
};

// An explicit null gives an empty optional, the same result as a missing key in an object. The
// outer expected is reserved for a value that is neither null nor text.
std::expected<std::optional<std::string>, std::string> read_optional_text(const json::Value& value) {
    if (value.is_null()) return std::optional<std::string>{};
    auto text = read_text(value);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

// The lambda is instantiated once per member type, and the constant conditions keep only the
// reader whose result fits that member. The record is written after the value was read
// successfully, so a fault leaves the member as it was.
template <typename Record>
std::expected<void, std::string> read_field(const json::Value& value, const FieldTarget<Record>& target,
                                            Record& record) {
    return std::visit(
        [&](auto member) -> std::expected<void, std::string> {
            using Member = std::remove_reference_t<decltype(record.*member)>;
            std::expected<Member, std::string> read;
            if constexpr (std::is_same_v<Member, std::string>) {
                read = read_text(value);
            } else if constexpr (std::is_same_v<Member, std::optional<std::string>>) {
                read = read_optional_text(value);
            } else if constexpr (std::is_same_v<Member, bool>) {
                read = read_flag(value);
            } else {
                read = read_text_list(value);
            }
            if (!read) return std::unexpected(std::move(read.error()));
            record.*member = std::move(*read);
            return {};
        },
        target);
}

// Keys without a table row are ignored. Because present members are read before absent ones are
// looked for, a wrongly typed value is reported ahead of a missing field. For SearchFilters, an
// object with a faulty "tags" followed by a faulty "kinds" reports "kinds", the smaller key.
template <typename Record>
std::expected<Record, std::string> read_from_object(const json::Value& value, const Shape<Record>& shape) {
    // Members are visited in byte order of their keys, so that of several faults the one
    // under the smallest key is reported; a repeated key counts with its last value.
    std::map<std::string_view, json::Value> members;
    for (auto& [key, member] : value.members()) {
        // Replacing the earlier value means it is never read: if "enabled" appears first as 1 and
        // then as true, the record is accepted.
        members.insert_or_assign(key, member);
    }
    Record record{};
    std::vector<bool> seen(shape.fields.size(), false);
    for (const auto& [key, member] : members) {
        for (std::size_t i = 0; i < shape.fields.size(); ++i) {
            if (shape.fields[i].key != key) continue;
            if (auto read = read_field(member, shape.fields[i].target, record); !read) {
                return std::unexpected(std::move(read.error()));
            }
            seen[i] = true;
        }
    }
    // Missing fields are reported in the table's order, unlike faulty values, which go by key.
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (!seen[i] && shape.fields[i].required()) {
            return std::unexpected("missing field `" + std::string(shape.fields[i].key) + "`");
        }
    }
    return record;
}

std::string invalid_length(std::size_t length, std::string_view expected) {
    return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

// Position i fills table row i, and each position must be present, even for an optional text,
// which is left out by writing null. Elements are read as they come, so for a two-field record of
// texts the array [7] fails on the type of 7, while ["a"] gets past it and fails with "invalid
// length 1".
template <typename Record>
std::expected<Record, std::string> read_from_array(const json::Value& value, const Shape<Record>& shape) {
    const std::vector<json::Value> elements = value.elements();
    Record record{};
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
        if (i >= elements.size()) return std::unexpected(invalid_length(elements.size(), shape.length_text));
        if (auto read = read_field(elements[i], shape.fields[i].target, record); !read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    // Surplus elements are looked at last, after each field was read: three good elements for two
    // fields give "invalid length 3, expected fewer elements in array".
    if (elements.size() > shape.fields.size()) {
        return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
    }
    return record;
}

template <typename Record>
std::expected<Record, std::string> read_record(const json::Value& value, const Shape<Record>& shape) {
    if (value.is_object()) return read_from_object(value, shape);
    if (value.is_array()) return read_from_array(value, shape);
    return std::unexpected(json::invalid_type(value, shape.name_text));
}

// The order of rows in this and the following tables is part of the accepted input: it sets the
// positions in the array form and the order in which missing fields are reported. The element
// counts in the shape texts further down must follow the number of rows.
const std::array<Field<SearchFilters>, 2> kSearchFiltersFields{{
    {"kinds", &SearchFilters::kinds},
    {"tags", &SearchFilters::tags},
}};

const std::array<Field<SearchOptions>, 3> kSearchOptionsFields{{
    {"scenario", &SearchOptions::scenario},
    {"profileIdOverride", &SearchOptions::profileIdOverride},
    {"allowCloudRerank", &SearchOptions::allowCloudRerank},
}};

const std::array<Field<AddLibraryOptions>, 4> kAddLibraryOptionsFields{{
    {"priorityStrategy", &AddLibraryOptions::priorityStrategy},
    {"skipDuplicates", &AddLibraryOptions::skipDuplicates},
    {"ignoreTinyImages", &AddLibraryOptions::ignoreTinyImages},
    {"lowPowerMode", &AddLibraryOptions::lowPowerMode},
}};

// Both members are optional, so an empty object is accepted and keeps the current selection. An
// empty array is refused with "invalid length 0, expected struct ModelRuntimeSettingsUpdate with 2
// elements".
const std::array<Field<ModelRuntimeSettingsUpdate>, 2> kModelRuntimeSettingsUpdateFields{{
    {"selectedDefaultProfileId", &ModelRuntimeSettingsUpdate::selectedDefaultProfileId},
    {"selectedRuntimeProviderId", &ModelRuntimeSettingsUpdate::selectedRuntimeProviderId},
}};

const std::array<Field<ModelRouteUpdate>, 4> kModelRouteUpdateFields{{
    {"scenario", &ModelRouteUpdate::scenario},
    {"primaryProfileId", &ModelRouteUpdate::primaryProfileId},
    {"fallbackProfileId", &ModelRouteUpdate::fallbackProfileId},
    {"enabled", &ModelRouteUpdate::enabled},
}};

}  // namespace

std::expected<std::string, std::string> read_text(const json::Value& value) {
    if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
    return std::string(value.as_string());
}

std::expected<std::vector<std::string>, std::string> read_text_list(const json::Value& value) {
    return read_sequence(value, read_text);
}

// JSON text can hold a NUL through an escape, but system calls take a path as a C string and would
// stop there, reaching a different file from the one named. Such a path is therefore refused, not
// cut.
std::expected<std::string, std::string> read_path(const json::Value& value) {
    auto text = read_text(value);
    if (text && text->find('\0') != std::string::npos) {
        return std::unexpected("invalid value: a path containing a NUL byte, expected a path without NUL bytes");
    }
    return text;
}

// One refused path fails the whole list, so a caller never gets a shortened one.
std::expected<std::vector<std::string>, std::string> read_path_list(const json::Value& value) {
    return read_sequence(value, read_path);
}

std::expected<bool, std::string> read_flag(const json::Value& value) {
    if (!value.is_bool()) return std::unexpected(json::invalid_type(value, "a boolean"));
    return value.as_bool();
}

// A whole number may arrive as either of two kinds, and both are accepted if not negative. The
// sign is tested before the cast, which would otherwise turn -1 into 18446744073709551615.
std::expected<std::uint64_t, std::string> read_count(const json::Value& value) {
    switch (value.kind()) {
    case json::Kind::UInt: return value.as_uint();
    case json::Kind::Int:
        if (value.as_int() < 0) {
            return std::unexpected("invalid value: " + json::describe(value) + ", expected u64");
        }
        return static_cast<std::uint64_t>(value.as_int());
    default: return std::unexpected(json::invalid_type(value, "u64"));
    }
}

// The temporary shape only borrows string literals and a table with static lifetime, so building
// one for each call copies no rows. The other record readers work the same way.
std::expected<SearchFilters, std::string> read_search_filters(const json::Value& value) {
    return read_record(value, Shape<SearchFilters>{"struct SearchFilters", "struct SearchFilters with 2 elements",
                                                   kSearchFiltersFields});
}

std::expected<SearchOptions, std::string> read_search_options(const json::Value& value) {
    return read_record(value, Shape<SearchOptions>{"struct SearchOptions", "struct SearchOptions with 3 elements",
                                                   kSearchOptionsFields});
}

std::expected<AddLibraryOptions, std::string> read_add_library_options(const json::Value& value) {
    return read_record(value, Shape<AddLibraryOptions>{"struct AddLibraryOptions",
                                                       "struct AddLibraryOptions with 4 elements",
                                                       kAddLibraryOptionsFields});
}

std::expected<ModelRuntimeSettingsUpdate, std::string> read_model_runtime_settings_update(const json::Value& value) {
    return read_record(value, Shape<ModelRuntimeSettingsUpdate>{"struct ModelRuntimeSettingsUpdate",
                                                                "struct ModelRuntimeSettingsUpdate with 2 elements",
                                                                kModelRuntimeSettingsUpdateFields});
}

std::expected<ModelRouteUpdate, std::string> read_model_route_update(const json::Value& value) {
    return read_record(value, Shape<ModelRouteUpdate>{"struct ModelRouteUpdate",
                                                      "struct ModelRouteUpdate with 4 elements",
                                                      kModelRouteUpdateFields});
}

// Each element may be in object or array form independently of its neighbours. The updates keep
// their order, which matters when two name the same scenario.
std::expected<std::vector<ModelRouteUpdate>, std::string> read_model_route_updates(const json::Value& value) {
    return read_sequence(value, read_model_route_update);
}

}  // namespace quistal::models
