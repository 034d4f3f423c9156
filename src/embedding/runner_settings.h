// The settings a runner takes from a profile's small JSON files: the text length from
// "model_manifest.json" and the image preprocessing from "preprocessor_config.json".
//
// The manifest is strict (a malformed one fails the build of the runner); the preprocessing
// file is only looked into, every unusable entry falling back to its default alone.
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_reader.h"

namespace quistal::model_runner {

// "text_encoder" of the manifest; other keys are ignored.
struct TextEncoderManifest {
    std::optional<std::uint64_t> max_length{};

    friend bool operator==(const TextEncoderManifest&, const TextEncoderManifest&) = default;
};

// "model_manifest.json"; other keys are ignored.
struct ModelManifest {
    std::optional<TextEncoderManifest> text_encoder{};

    friend bool operator==(const ModelManifest&, const ModelManifest&) = default;
};

inline constexpr std::uint64_t kDefaultMaxLength = 64;
inline constexpr std::uint64_t kLargestMaxLength = 512;

// Parses the manifest's text. Fails on invalid JSON, a document that is not an object ("...
// expected struct ModelManifest"), a "text_encoder" that is neither null nor an object ("...
// expected struct TextEncoderManifest"), a "max_length" that is not a non-negative integer, and
// either of the two keys given twice.
[[nodiscard]] std::expected<ModelManifest, std::string> parse_model_manifest(std::string_view text);

// The runner's token count: 64 when the manifest gives none, else its "max_length" held to
// 1..512.
[[nodiscard]] std::uint64_t text_max_length(const ModelManifest& manifest);

// How an image becomes the encoder's input tensor.
struct PreprocessingSettings {
    std::uint32_t image_width = 224;
    std::uint32_t image_height = 224;
    std::array<float, 3> image_mean{0.5F, 0.5F, 0.5F};  // red, green, blue
    std::array<float, 3> image_std{0.5F, 0.5F, 0.5F};
    float rescale_factor = 1.0F / 255.0F;
    bool do_rescale = true;
    bool do_normalize = true;

    friend bool operator==(const PreprocessingSettings&, const PreprocessingSettings&) = default;
};

// Reads the settings from a parsed "preprocessor_config.json": "/size/width" and
// "/size/height" (integers written without fraction or exponent, 0 to 2^32 - 1), "image_mean"
// and "image_std" (exactly three numbers), "rescale_factor" (any number), "do_rescale" and
// "do_normalize" (booleans). Each entry that is absent or unusable keeps its default.
[[nodiscard]] PreprocessingSettings preprocessing_settings(const json::Value& config);

namespace ort_runtime {

// Three floats when `value` is an object whose entry at `key` is an array of exactly three
// numbers; none otherwise.
[[nodiscard]] std::optional<std::array<float, 3>> read_triplet(const json::Value& value, std::string_view key);

}  // namespace ort_runtime

}  // namespace quistal::model_runner
