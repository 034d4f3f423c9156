// Shared pieces of the model asset and runner tests: a temporary folder, file writers (PNG files
// made with libpng), profiles, a hand-written WordPiece tokenizer.json, and a models folder laid
// out per profile from the tiny generated encoders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/model_records.h"

namespace quistal::embedding_testing {

namespace fs = std::filesystem;

// The generated encoders (scripts/make_test_models.py).
inline const fs::path kTestModels = QUISTAL_TEST_MODELS_DIR;
inline const fs::path kRunnerModels = kTestModels / "runner";

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    [[nodiscard]] const fs::path& path() const { return path_; }
    [[nodiscard]] fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

void write_text(const fs::path& path, const std::string& text);
[[nodiscard]] std::string read_text(const fs::path& path);

// 8-bit RGB (3 channels) or RGBA (4 channels) pixels, rows top to bottom.
void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height, int channels,
               const std::vector<std::uint8_t>& samples);
// A deterministic pattern in which every channel varies.
[[nodiscard]] std::vector<std::uint8_t> pattern_pixels(std::uint32_t width, std::uint32_t height, int channels);

// A "local_onnx" profile; the model name and version are derived from the id.
[[nodiscard]] models::ModelProfile local_profile(const std::string& id, std::vector<std::string> modalities,
                                                 std::optional<std::uint32_t> dim = std::nullopt,
                                                 const std::string& provider_type = "local_onnx");

// A WordPiece tokenizer (BERT normaliser and pre-tokeniser, "[CLS] $A [SEP]") whose vocabulary
// has "<pad>" (id 3) or not. Ids: [UNK] 0, [CLS] 1, [SEP] 2, a 4, photo 5, of 6, the 7, cat 8,
// warm 9, room 10, ##s 11.
[[nodiscard]] std::string wordpiece_tokenizer_json(bool with_pad_token);

// The files of one profile's model folder. Absent entries are not written.
struct ModelFolder {
    std::optional<std::string> model_manifest = std::string("{}");
    std::optional<fs::path> image_encoder{};  // copied from this model file
    std::optional<std::string> preprocessor_config = std::string("{}");
    std::optional<fs::path> text_encoder{};
    std::optional<std::string> tokenizer = wordpiece_tokenizer_json(true);
};

// Both generated encoders of 768 dimensions, with the default manifests and tokenizer.
inline ModelFolder tiny_encoders() {
    ModelFolder files;
    files.image_encoder = kRunnerModels / "dim768" / "image_encoder.onnx";
    files.text_encoder = kRunnerModels / "dim768" / "text_encoder.onnx";
    return files;
}

// Writes the folder of `profile_id` inside `models_dir` and answers its path.
fs::path lay_out_model_folder(const fs::path& models_dir, const std::string& profile_id, const ModelFolder& files);

}  // namespace quistal::embedding_testing
