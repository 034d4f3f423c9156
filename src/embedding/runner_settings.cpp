/*
 * Turns the text of the model manifest and a parsed preprocessing configuration into plain
 * settings values. The manifest path is strict: each reader hands its first error up as
 * std::unexpected, and parse_model_manifest returns it unchanged. The preprocessing path starts
 * from a PreprocessingSettings full of defaults and overwrites a field when a usable entry is
 * found, so it has no way to fail. The functions share no state; text_max_length works on a
 * manifest that has already been parsed.
 */
#include "embedding/runner_settings.h"

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

namespace quistal::model_runner {
namespace {

std::unexpected<std::string> duplicate_field(std::string_view key) {
    return std::unexpected("duplicate field `" + std::string(key) + "`");
}

// The one member of interest of an object, absent when it is missing or null. A repeated key
// fails: the manifest would otherwise mean whatever the last writer of the key intended.
std::expected<std::optional<json::Value>, std::string> single_member(const json::Value& object,
                                                                     std::string_view key) {
    // There are three outcomes: an error for a repeated key, an empty optional, or the value.
    // Walking the members instead of looking the key up is what lets a second occurrence be seen.
    std::optional<json::Value> found;
    for (const auto& [name, member] : object.members()) {
        if (name != key) continue;
        if (found) return duplicate_field(key);
        found = member;
    }
    // Null becomes absent only after the whole walk, so a null followed by a second entry of the
    // same key still counts as a duplicate.
    if (found && found->is_null()) return std::optional<json::Value>{};
    return found;
}

// Accepts both integer kinds of the reader: 64 comes back as 64 and -1 fails. The sign must be
// checked before the cast, which would turn -1 into a huge length.
std::expected<std::uint64_t, std::string> read_length(const json::Value& value) {
    switch (value.kind()) {
    case json::Kind::Int:
        if (value.as_int() < 0) {
            return std::unexpected("invalid value: " + json::describe(value) + ", expected usize");
        }
        return static_cast<std::uint64_t>(value.as_int());
    case json::Kind::UInt:
        return value.as_uint();
    default:
        return std::unexpected(json::invalid_type(value, "usize"));
    }
}

std::expected<TextEncoderManifest, std::string> read_text_encoder(const json::Value& value) {
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "struct TextEncoderManifest"));
    auto member = single_member(value, "max_length");
    if (!member) return std::unexpected(std::move(member.error()));
    TextEncoderManifest manifest;
    // The outer expected was checked above; this tests the optional inside it. An object without a
    // length gives a manifest whose max_length is empty, which is not an error.
    if (*member) {
        auto length = read_length(**member);
        if (!length) return std::unexpected(std::move(length.error()));
        manifest.max_length = *length;
    }
    return manifest;
}

// A side length written as a plain integer that fits 32 bits; 384.0 is written with a
// fraction and so does not count.
std::optional<std::uint32_t> read_side(const json::Value& config, std::string_view key) {
    if (!config.is_object()) return std::nullopt;
    const auto size = config.find("size");
    if (!size || !size->is_object()) return std::nullopt;
    const auto side = size->find(key);
    if (!side) return std::nullopt;
    // The range check runs before the cast, which would otherwise wrap: 4294967296 would become 0.
    // Here it gives no value, and the caller keeps its default.
    if (side->kind() == json::Kind::Int && side->as_int() >= 0 &&
        side->as_int() <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(side->as_int());
    }
    return std::nullopt;
}

std::optional<json::Value> member_of(const json::Value& config, std::string_view key) {
    if (!config.is_object()) return std::nullopt;
    return config.find(key);
}

}  // namespace

std::expected<ModelManifest, std::string> parse_model_manifest(std::string_view text) {
    auto document = json::Document::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    const json::Value root = document->root();
    if (!root.is_object()) return std::unexpected(json::invalid_type(root, "struct ModelManifest"));
    auto member = single_member(root, "text_encoder");
    if (!member) return std::unexpected(std::move(member.error()));
    ModelManifest manifest;
    if (*member) {
        auto text_encoder = read_text_encoder(**member);
        if (!text_encoder) return std::unexpected(std::move(text_encoder.error()));
        manifest.text_encoder = *text_encoder;
    }
    return manifest;
}

std::uint64_t text_max_length(const ModelManifest& manifest) {
    // A missing text encoder and a text encoder without a length are treated alike. A length that
    // is given is clamped instead: 0 becomes 1 and 4096 becomes 512.
    if (!manifest.text_encoder || !manifest.text_encoder->max_length) return kDefaultMaxLength;
    return std::clamp<std::uint64_t>(*manifest.text_encoder->max_length, 1, kLargestMaxLength);
}

PreprocessingSettings preprocessing_settings(const json::Value& config) {
    PreprocessingSettings settings;
    // Width and height are read independently, so a size with just a width of 384 gives 384 by
    // 224.
    if (auto width = read_side(config, "width")) settings.image_width = *width;
    if (auto height = read_side(config, "height")) settings.image_height = *height;
    if (auto mean = ort_runtime::read_triplet(config, "image_mean")) settings.image_mean = *mean;
    if (auto deviation = ort_runtime::read_triplet(config, "image_std")) settings.image_std = *deviation;
    if (auto factor = member_of(config, "rescale_factor"); factor && factor->is_number()) {
        settings.rescale_factor = static_cast<float>(factor->as_double());
    }
    if (auto flag = member_of(config, "do_rescale"); flag && flag->is_bool()) settings.do_rescale = flag->as_bool();
    if (auto flag = member_of(config, "do_normalize"); flag && flag->is_bool()) {
        settings.do_normalize = flag->as_bool();
    }
    return settings;
}

namespace ort_runtime {

std::optional<std::array<float, 3>> read_triplet(const json::Value& value, std::string_view key) {
    const auto entry = member_of(value, key);
    // The size check makes the three index accesses below valid.
    if (!entry || !entry->is_array() || entry->size() != 3) return std::nullopt;
    std::array<float, 3> triplet{};
    const std::vector<json::Value> elements = entry->elements();
    for (std::size_t i = 0; i < triplet.size(); ++i) {
        // One element that is not a number discards the whole triplet, so a caller never mixes
        // configured channels with default ones.
        if (!elements[i].is_number()) return std::nullopt;
        triplet[i] = static_cast<float>(elements[i].as_double());
    }
    return triplet;
}

}  // namespace ort_runtime

}  // namespace quistal::model_runner
