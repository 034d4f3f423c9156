// The structured arguments the page sends with a command, and their readers.
//
// Each reader turns one JSON value into its record or a message (the command table wraps the
// message into its invalid-args text). A record is accepted in two forms: an object (members in
// any order, unknown keys ignored, an optional member absent or null) or an array holding every
// field in declaration order. Texts are taken as they are: nothing is trimmed, folded or checked
// against the catalogue here. The plain readers for texts, lists of texts and counts, which the
// command table uses for its other arguments, use the same wording.
//
// Readers are pure functions; any thread may call them. Member names are the JSON keys.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_reader.h"

namespace quistal::models {

// Argument `filters` of both searches. An empty list keeps everything.
struct SearchFilters {
    std::vector<std::string> kinds{};
    std::vector<std::string> tags{};

    friend bool operator==(const SearchFilters&, const SearchFilters&) = default;
};

// Optional argument `options` of both searches.
struct SearchOptions {
    std::optional<std::string> scenario{};
    std::optional<std::string> profileIdOverride{};
    bool allowCloudRerank = false;

    friend bool operator==(const SearchOptions&, const SearchOptions&) = default;
};

// Argument `options` of the folders command.
struct AddLibraryOptions {
    std::optional<std::string> priorityStrategy{};
    bool skipDuplicates = false;
    bool ignoreTinyImages = false;
    bool lowPowerMode = false;

    friend bool operator==(const AddLibraryOptions&, const AddLibraryOptions&) = default;
};

// Argument `update` of the runtime-settings command; an absent id keeps the current one.
struct ModelRuntimeSettingsUpdate {
    std::optional<std::string> selectedDefaultProfileId{};
    std::optional<std::string> selectedRuntimeProviderId{};

    friend bool operator==(const ModelRuntimeSettingsUpdate&, const ModelRuntimeSettingsUpdate&) = default;
};

// One element of argument `updates` of the routes command; an absent fallback clears it.
struct ModelRouteUpdate {
    std::string scenario{};
    std::string primaryProfileId{};
    std::optional<std::string> fallbackProfileId{};
    bool enabled = false;

    friend bool operator==(const ModelRouteUpdate&, const ModelRouteUpdate&) = default;
};

[[nodiscard]] std::expected<SearchFilters, std::string> read_search_filters(const json::Value& value);
[[nodiscard]] std::expected<SearchOptions, std::string> read_search_options(const json::Value& value);
[[nodiscard]] std::expected<AddLibraryOptions, std::string> read_add_library_options(const json::Value& value);
[[nodiscard]] std::expected<ModelRuntimeSettingsUpdate, std::string> read_model_runtime_settings_update(
    const json::Value& value);
[[nodiscard]] std::expected<ModelRouteUpdate, std::string> read_model_route_update(const json::Value& value);
// A JSON array of route updates, read in order; the first failing element fails the list.
[[nodiscard]] std::expected<std::vector<ModelRouteUpdate>, std::string> read_model_route_updates(
    const json::Value& value);

// Plain argument values.
[[nodiscard]] std::expected<std::string, std::string> read_text(const json::Value& value);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_text_list(const json::Value& value);
// A text that names a file or folder. A NUL byte is refused: the system calls would see only the
// text before it and so touch another file than the one named.
[[nodiscard]] std::expected<std::string, std::string> read_path(const json::Value& value);
[[nodiscard]] std::expected<std::vector<std::string>, std::string> read_path_list(const json::Value& value);
[[nodiscard]] std::expected<bool, std::string> read_flag(const json::Value& value);
// A JSON integer from 0 to 2^64-1; negative, fractional and larger numbers are rejected.
[[nodiscard]] std::expected<std::uint64_t, std::string> read_count(const json::Value& value);

}  // namespace quistal::models
