/*
 * Builds the files and records that the model tests work on: temporary folders, text and PNG
 * files, pixel patterns, profiles and a tokenizer. They come together in the model folder layout,
 * which writes JSON texts through the text writer and copies encoder files. Failures show in
 * different ways: a temporary folder that cannot be made throws, the file writers record a test
 * failure and return to the caller, and file system calls without an error code throw.
 */
#include "model_test_support.h"

#include <png.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace quistal::embedding_testing {

// mkdtemp replaces the six X in place, so it needs a writable string, and it creates the folder
// under a name not yet in use. The path is stored after that succeeds; if the constructor throws,
// the destructor does not run.
TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quistal-embedding-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// A destructor must not throw, so both steps take an error code and ignore it. The owner's rights
// are added first because a folder without them cannot be emptied. This covers the top folder
// alone: a test that locks a sub-folder has to unlock it itself.
TempDir::~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

// Makes missing parent folders, so tests can name deep paths directly, and replaces earlier
// content. A failure is recorded without stopping the calling test.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) ADD_FAILURE() << "could not write " << path;
}

// A file that cannot be opened reads as an empty string, so a comparison with non-empty content
// fails instead of throwing.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height, int channels,
               const std::vector<std::uint8_t>& samples) {
    // A 2 by 1 RGB image needs 2 * 1 * 3 = 6 samples. The width is widened first so that the
    // product is not taken in 32 bits. A failed ASSERT leaves this function, not the test that
    // called it.
    ASSERT_EQ(samples.size(), std::size_t{width} * height * static_cast<std::size_t>(channels));
    // libpng expects the structure zeroed and its version set before use.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    // Any channel count other than 4 is written as RGB.
    image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    // The row stride of 0 tells libpng that rows follow each other without padding, and a return
    // value of 0 means failure.
    ASSERT_NE(png_image_write_to_file(&image, path.c_str(), 0, samples.data(), 0, nullptr), 0)
        << image.message;
}

// The value depends on the position alone: pixel (0, 0) is 0, 17, 101 and pixel (1, 0) is 37, 22,
// 192. Alpha alternates like a chessboard between 0 and 255, so half of the pixels are fully
// transparent yet still carry colour.
std::vector<std::uint8_t> pattern_pixels(std::uint32_t width, std::uint32_t height, int channels) {
    std::vector<std::uint8_t> samples;
    samples.reserve(std::size_t{width} * height * static_cast<std::size_t>(channels));
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            samples.push_back(static_cast<std::uint8_t>((x * 37 + y * 11) % 256));
            samples.push_back(static_cast<std::uint8_t>((x * 5 + y * 53 + 17) % 256));
            samples.push_back(static_cast<std::uint8_t>((x * 91 + y * 3 + 101) % 256));
            if (channels == 4) samples.push_back(static_cast<std::uint8_t>((x + y) % 2 == 0 ? 0 : 255));
        }
    }
    return samples;
}

// For the id "p" the model is named "test/p" with version "v-p". Without a dimension the record
// leaves it open, and a runner then accepts whatever length its encoder answers.
models::ModelProfile local_profile(const std::string& id, std::vector<std::string> modalities,
                                   std::optional<std::uint32_t> dim, const std::string& provider_type) {
    models::ModelProfile profile;
    profile.id = id;
    profile.providerType = provider_type;
    profile.modelName = "test/" + id;
    profile.modelVersion = "v-" + id;
    profile.displayName = id;
    profile.role = "test";
    profile.modalities = std::move(modalities);
    profile.embeddingDim = dim;
    profile.status = "active";
    return profile;
}

std::string wordpiece_tokenizer_json(bool with_pad_token) {
    // The pad token has to appear both here and in the vocabulary, with the same id. Without it id
    // 3 stays unused and the other ids do not move, so expected id lists hold for both variants.
    const std::string pad_added =
        with_pad_token ? R"(,{"id":3,"content":"<pad>","single_word":false,"lstrip":false,"rstrip":false,)"
                         R"("normalized":false,"special":true})"
                       : "";
    const std::string pad_vocab = with_pad_token ? R"("<pad>":3,)" : "";
    return R"({"version":"1.0","truncation":null,"padding":null,"added_tokens":[)"
           R"({"id":0,"content":"[UNK]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
           R"({"id":1,"content":"[CLS]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true},)"
           R"({"id":2,"content":"[SEP]","single_word":false,"lstrip":false,"rstrip":false,"normalized":false,"special":true})" +
           pad_added +
           R"(],"normalizer":{"type":"BertNormalizer","clean_text":true,"handle_chinese_chars":true,)"
           R"("strip_accents":null,"lowercase":true},)"
           R"("pre_tokenizer":{"type":"BertPreTokenizer"},)"
           R"("post_processor":{"type":"TemplateProcessing",)"
           R"("single":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},)"
           R"({"SpecialToken":{"id":"[SEP]","type_id":0}}],)"
           R"("pair":[{"SpecialToken":{"id":"[CLS]","type_id":0}},{"Sequence":{"id":"A","type_id":0}},)"
           R"({"SpecialToken":{"id":"[SEP]","type_id":0}},{"Sequence":{"id":"B","type_id":1}},)"
           R"({"SpecialToken":{"id":"[SEP]","type_id":1}}],)"
           R"("special_tokens":{"[CLS]":{"id":"[CLS]","ids":[1],"tokens":["[CLS]"]},)"
           R"("[SEP]":{"id":"[SEP]","ids":[2],"tokens":["[SEP]"]}}},)"
           R"("decoder":null,)"
           R"("model":{"type":"WordPiece","unk_token":"[UNK]","continuing_subword_prefix":"##",)"
           R"("max_input_chars_per_word":100,"vocab":{"[UNK]":0,"[CLS]":1,"[SEP]":2,)" +
           pad_vocab + R"("a":4,"photo":5,"of":6,"the":7,"cat":8,"warm":9,"room":10,"##s":11}}})";
}

// The id is used as the folder name unchanged, so it should contain no character that the model
// code would replace when it looks for the folder.
fs::path lay_out_model_folder(const fs::path& models_dir, const std::string& profile_id, const ModelFolder& files) {
    const fs::path folder = models_dir / profile_id;
    fs::create_directories(folder);
    if (files.model_manifest) write_text(folder / "model_manifest.json", *files.model_manifest);
    // copy_file refuses to replace an existing file and throws, unlike write_text. Laying out the
    // same profile again therefore needs the old folder removed first.
    if (files.image_encoder) fs::copy_file(*files.image_encoder, folder / "image_encoder.onnx");
    if (files.preprocessor_config) write_text(folder / "preprocessor_config.json", *files.preprocessor_config);
    if (files.text_encoder) fs::copy_file(*files.text_encoder, folder / "text_encoder.onnx");
    if (files.tokenizer) write_text(folder / "tokenizer.json", *files.tokenizer);
    return folder;
}

}  // namespace quistal::embedding_testing
