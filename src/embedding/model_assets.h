// Which model files a profile needs, where they live, whether they are installed, and the
// installation of the model files shipped among the application's resources.
//
// Every profile has one model folder inside the models folder, named by the profile id passed
// through `sanitize_path_segment`; all of its files lie directly in it. Nothing here reads a
// model file's content: the runner reads the manifests and runs the encoders.
//
// Stateless: every operation looks at the file system when called, and any thread may call
// the probe (callers may hold the application state's lock while they do; it takes no lock of
// its own). The installation runs once, at start-up, before any search or embedding run.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/model_records.h"
#include "embedding/path_segment.h"  // IWYU pragma: export (sanitize_path_segment)

namespace quistal::model_assets {

inline constexpr const char* kModelManifestFile = "model_manifest.json";
inline constexpr const char* kRunnerManifestFile = "runner_manifest.json";
inline constexpr const char* kImageEncoderFile = "image_encoder.onnx";
inline constexpr const char* kPreprocessorConfigFile = "preprocessor_config.json";
inline constexpr const char* kTextEncoderFile = "text_encoder.onnx";
inline constexpr const char* kTokenizerFile = "tokenizer.json";
inline constexpr const char* kComposedEncoderFile = "composed_encoder.onnx";

// The answer of the probe.
struct ModelAssetProbe {
    // The profile's model folder as text (invalid UTF-8 replaced by U+FFFD).
    std::string model_assets_dir{};
    // The names of the files the profile needs, in their fixed order.
    std::vector<std::string> required_files{};
    // Those of them that are not regular files in the model folder, in the same order.
    std::vector<std::string> missing_files{};

    friend bool operator==(const ModelAssetProbe&, const ModelAssetProbe&) = default;
};

// The paths of one profile's files; an optional path is present only when the profile needs
// that file. Nothing reads `composed_encoder_path`.
struct ResolvedModelAssets {
    std::string model_dir{};
    std::string model_manifest_path{};
    std::optional<std::string> image_encoder_path{};
    std::optional<std::string> text_encoder_path{};
    std::optional<std::string> composed_encoder_path{};
    std::optional<std::string> tokenizer_path{};
    std::optional<std::string> preprocessor_config_path{};

    friend bool operator==(const ResolvedModelAssets&, const ResolvedModelAssets&) = default;
};

// A path as UTF-8 text, with invalid sequences replaced by U+FFFD.
[[nodiscard]] std::string string_path(const std::filesystem::path& path);

// <models_dir>/<sanitize_path_segment(profile_id)>.
[[nodiscard]] std::filesystem::path model_dir_for(const std::filesystem::path& models_dir,
                                                  const std::string& profile_id);

// The file names a profile needs, by its provider type and modalities: none for "cloud_api";
// otherwise the model manifest, then either the runner manifest (for
// "local_onnx_or_local_torch_spike") or, in this order whatever the order of the modalities,
// the image encoder and preprocessor config ("image"), the text encoder and tokenizer ("text")
// and the composed encoder ("image_text").
[[nodiscard]] std::vector<std::string> required_model_files(const models::ModelProfile& profile);

// The model folder, the required files and those that are missing. A required file is present
// when its path is a regular file, following symbolic links. Never fails; changes nothing.
[[nodiscard]] ModelAssetProbe probe_model_assets(const std::filesystem::path& models_dir,
                                                 const models::ModelProfile& profile);

// The model folder joined with each required file's name.
[[nodiscard]] ResolvedModelAssets resolve_model_assets(const std::filesystem::path& model_dir,
                                                       const std::vector<std::string>& required_files);

// Copies every file below <resource_dir>/models into `models_dir` without overwriting
// anything. A resource folder without a "models" folder installs nothing and succeeds.
// Failures answer the operating system's error text; files copied before stay.
[[nodiscard]] std::expected<void, std::string> install_bundled_model_assets(
    const std::filesystem::path& resource_dir, const std::filesystem::path& models_dir);

// Creates `target` (with its parents), then copies each regular file of `source` whose name
// is free in `target` and recurses into each folder; links, sockets and devices are skipped.
// A file is written under a temporary name in its target folder and renamed into place only
// once complete, so an interrupted copy never leaves a truncated model file behind that later
// installations would keep.
[[nodiscard]] std::expected<void, std::string> copy_missing_files_recursively(
    const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace quistal::model_assets
