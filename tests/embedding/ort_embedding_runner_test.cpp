// The ONNX runner end to end: real image files and tokenizer files through real encoders. The
// pass-through encoders answer their input tensor as the embedding, so the tests see exactly
// what the runner fed them (divided by its norm).
#include "embedding/ort_embedding_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "../support/thread_nice.h"
#include "embedding/model_runner.h"
#include "embedding/ort_runtime.h"
#include "model_test_support.h"
#include "platform/threads/thread_priority.h"
#include "platform/image/image_file.h"
#include "platform/image/resize.h"

namespace quistal::model_runner {
namespace {

using embedding_testing::kRunnerModels;
using embedding_testing::kTestModels;
using embedding_testing::lay_out_model_folder;
using embedding_testing::local_profile;
using embedding_testing::ModelFolder;
using embedding_testing::pattern_pixels;
using embedding_testing::TempDir;
using embedding_testing::write_png;
using embedding_testing::write_text;
using ::testing::StartsWith;
namespace fs = std::filesystem;

// Divides by the Euclidean length, summed in double so the expected values carry little rounding
// error: {3, 4} becomes {0.6, 0.8}. The input must have a non-zero value, or the division has no
// meaning.
std::vector<float> normalised(const std::vector<float>& raw) {
    double sum = 0.0;
    for (const float value : raw) sum += double{value} * value;
    std::vector<float> out;
    for (const float value : raw) out.push_back(static_cast<float>(value / std::sqrt(sum)));
    return out;
}

// Sizes are compared first, so the loop cannot read past the shorter vector. A failed ASSERT ends
// this helper, and the calling test goes on.
void expect_vector_near(const std::vector<float>& actual, const std::vector<float>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        ASSERT_NEAR(actual[i], expected[i], 1e-6F) << "at " << i;
    }
}

// The unresampled tensor of 8-bit RGB samples with the default settings, planar.
std::vector<float> default_tensor(const std::vector<std::uint8_t>& rgb, std::size_t pixels) {
    // All red values come first, then green, then blue: with two pixels, the green of the second
    // one lands at index 1 * 2 + 1 = 3.
    std::vector<float> tensor(pixels * 3);
    for (std::size_t p = 0; p < pixels; ++p) {
        for (std::size_t c = 0; c < 3; ++c) {
            // Scales to 0..1 and then to -1..1: a sample of 255 gives 1, 0 gives -1, and 51 gives
            // (0.2 - 0.5) / 0.5 = -0.6.
            tensor[c * pixels + p] = (static_cast<float>(rgb[p * 3 + c]) / 255.0F - 0.5F) / 0.5F;
        }
    }
    return tensor;
}

// The runners come from the same build_runner call that reads a models folder on disk, so each
// test covers loading as well as encoding. The image and text helpers fill in one kind of encoder
// and share the general build step.
class OrtRunner : public ::testing::Test {
protected:
    // Models and pictures live in separate folders, so removing a profile's folder between builds
    // does not touch the pictures.
    TempDir models;
    TempDir images;

    // Builds a runner for `profile` over the given files; the build must succeed.
    std::unique_ptr<EmbeddingModelRunner> build(const models::ModelProfile& profile, const ModelFolder& files) {
        // Tests build several runners with the same id in a loop. Without this, the copy of the
        // next encoder would fail on the file already there, and files of the previous case could
        // be picked up.
        fs::remove_all(models.path() / profile.id);
        lay_out_model_folder(models.path(), profile.id, files);
        BuiltRunner built = build_runner({profile}, profile.id, "cpu", models.path().string());
        // ASSERT needs a function that returns void, so EXPECT is used here; it prints the reason
        // the build gave.
        EXPECT_TRUE(built.status.available) << built.status.reason;
        return std::move(built.runner);
    }

    // The preprocessing text becomes preprocessor_config.json and is part of the build, so
    // different settings need a new runner. Without a dimension the length of the output is not
    // checked.
    std::unique_ptr<EmbeddingModelRunner> image_runner(const fs::path& encoder, const std::string& preprocessing,
                                                       std::optional<std::uint32_t> dim = std::nullopt) {
        ModelFolder files;
        files.image_encoder = encoder;
        files.preprocessor_config = preprocessing;
        return build(local_profile("img", {"image"}, dim), files);
    }

    // The length reaches the runner through the model manifest: 10 is written as {"text_encoder":
    // {"max_length": 10}}. Leaving out the pad token changes which id fills the unused places.
    std::unique_ptr<EmbeddingModelRunner> text_runner(const fs::path& encoder, std::uint64_t max_length,
                                                      bool with_pad_token = true) {
        ModelFolder files;
        files.text_encoder = encoder;
        files.model_manifest = R"({"text_encoder": {"max_length": )" + std::to_string(max_length) + "}}";
        files.tokenizer = embedding_testing::wordpiece_tokenizer_json(with_pad_token);
        return build(local_profile("txt", {"text"}), files);
    }

    // Two pixels side by side: (255, 0, 51) and (0, 255, 102).
    fs::path two_pixel_png() {
        // The name is fixed, so repeated calls in one test write the same picture again.
        const fs::path path = images / "two.png";
        write_png(path, 2, 1, 3, {255, 0, 51, 0, 255, 102});
        return path;
    }
};

// One row: the text of preprocessor_config.json, and the tensor the encoder must receive before
// the runner normalises its answer.
struct TensorCase {
    std::string settings;
    std::vector<float> tensor;  // planar: red of both pixels, green, blue
};

// Without rescaling, the default mean and deviation of 0.5 turn 255 into (255 - 0.5) / 0.5 = 509
// and 51 into 101. The last row shows that mean and deviation belong to a channel: green 255 gives
// (255 - 10) / 2 = 122.5 and blue 51 gives (51 - 20) / 4 = 7.75.
TEST_F(OrtRunner, FillsThePlanarTensorForEachRescaleAndNormaliseChoice) {
    // Equal to the size of the picture, so no resampling blurs the exact values expected below.
    const std::string size = R"("size": {"width": 2, "height": 1})";
    const TensorCase cases[] = {
        {"{" + size + "}", {1.0F, -1.0F, -1.0F, 1.0F, -0.6F, -0.2F}},
        {"{" + size + R"(, "do_rescale": false, "do_normalize": false})", {255, 0, 0, 255, 51, 102}},
        {"{" + size + R"(, "do_rescale": false})", {509, -1, -1, 509, 101, 203}},
        {"{" + size + R"(, "rescale_factor": 0.5, "do_normalize": false})", {127.5F, 0, 0, 127.5F, 25.5F, 51}},
        {"{" + size + R"(, "image_mean": [0, 10, 20], "image_std": [1, 2, 4], "do_rescale": false})",
         {255, 0, -5, 122.5F, 7.75F, 20.5F}},
    };
    const fs::path png = two_pixel_png();
    for (const TensorCase& c : cases) {
        const auto runner = image_runner(kRunnerModels / "pixels_passthrough.onnx", c.settings);
        const auto output = runner->encode_image(png.string());
        ASSERT_TRUE(output.has_value()) << c.settings << ": " << output.error();
        expect_vector_near(output->vector, normalised(c.tensor));
    }
}

// The other settings are left at their defaults, so the 40 by 30 picture is resized on the way.
// The origin fields must carry the profile id and the provider given at build time, and the
// squares of the vector must add up to 1.
TEST_F(OrtRunner, AnswersTheNormalisedVectorWithItsOrigin) {
    const fs::path png = images / "photo.png";
    write_png(png, 40, 30, 3, pattern_pixels(40, 30, 3));
    const auto runner = image_runner(kTestModels / "image_encoder.onnx", "{}", 8);
    const auto output = runner->encode_image(png.string());
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(output->model_profile_id, "img");
    EXPECT_EQ(output->runtime_provider, "cpu");
    EXPECT_EQ(output->embedding_dim, 8U);
    ASSERT_EQ(output->vector.size(), 8U);
    float sum = 0.0F;
    for (const float value : output->vector) sum += value * value;
    EXPECT_NEAR(sum, 1.0F, 1e-5F);
}

// Real PNG data under a .jpg name must decode to the usual tensor, while text under a .png name
// must fail.
TEST_F(OrtRunner, TheContentDecidesTheFormatNotTheExtension) {
    const fs::path png_named_jpg = images / "photo.jpg";
    write_png(png_named_jpg, 2, 1, 3, {255, 0, 51, 0, 255, 102});
    const auto runner = image_runner(kRunnerModels / "pixels_passthrough.onnx", R"({"size": {"width": 2, "height": 1}})");
    const auto output = runner->encode_image(png_named_jpg.string());
    ASSERT_TRUE(output.has_value()) << output.error();
    expect_vector_near(output->vector, normalised({1.0F, -1.0F, -1.0F, 1.0F, -0.6F, -0.2F}));

    const fs::path text_named_png = images / "a.png";
    write_text(text_named_png, "this is not an image at all");
    const auto not_an_image = runner->encode_image(text_named_png.string());
    ASSERT_FALSE(not_an_image.has_value());
    // The rest of the message comes from the decoder, so just the prefix with the path is fixed. A
    // file that is absent has its own prefix, "failed to open image", which keeps the two causes
    // apart.
    EXPECT_THAT(not_an_image.error(), StartsWith("failed to decode image " + text_named_png.string() + ": "));

    const std::string missing = (images / "missing.png").string();
    const auto absent = runner->encode_image(missing);
    ASSERT_FALSE(absent.has_value());
    EXPECT_THAT(absent.error(), StartsWith("failed to open image " + missing + ": "));
}

// Three pictures share their colours and differ in alpha: one as generated, one inverted, one
// without the channel. Equal vectors show that colours are neither blended with a background nor
// multiplied by alpha, even where a pixel is fully transparent.
TEST_F(OrtRunner, AlphaPlaysNoPart) {
    const std::vector<std::uint8_t> rgba = pattern_pixels(8, 6, 4);
    std::vector<std::uint8_t> other_alpha = rgba;
    std::vector<std::uint8_t> rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        // Turns 0 into 255 and back, so each pixel changes between opaque and transparent.
        other_alpha[i + 3] = static_cast<std::uint8_t>(255 - rgba[i + 3]);
        rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    }
    write_png(images / "a.png", 8, 6, 4, rgba);
    write_png(images / "b.png", 8, 6, 4, other_alpha);
    write_png(images / "rgb.png", 8, 6, 3, rgb);

    const auto runner = image_runner(kRunnerModels / "pixels_passthrough.onnx", R"({"size": {"width": 8, "height": 6}})");
    const auto a = runner->encode_image((images / "a.png").string());
    const auto b = runner->encode_image((images / "b.png").string());
    const auto plain = runner->encode_image((images / "rgb.png").string());
    ASSERT_TRUE(a && b && plain);
    // Exact equality is right here: if alpha is dropped, the encoder gets the same tensor each
    // time. The comparison with the computed tensor below needs a tolerance.
    EXPECT_EQ(a->vector, b->vector);
    EXPECT_EQ(a->vector, plain->vector);
    expect_vector_near(a->vector, normalised(default_tensor(rgb, 48)));
}

// With empty settings the target is 224 by 224, the size of this picture. The expected tensor is
// made straight from the source pixels, so any smoothing by a resize step would show as a
// difference.
TEST_F(OrtRunner, AnImageOfTheTargetSizeIsNotResampled) {
    const std::vector<std::uint8_t> rgb = pattern_pixels(224, 224, 3);
    write_png(images / "square.png", 224, 224, 3, rgb);
    const auto runner = image_runner(kRunnerModels / "pixels_passthrough.onnx", "{}");
    const auto output = runner->encode_image((images / "square.png").string());
    ASSERT_TRUE(output.has_value()) << output.error();
    expect_vector_near(output->vector, normalised(default_tensor(rgb, 224 * 224)));
}

// A 2:1 picture must be resized in each direction on its own, without cropping or borders, so both
// halves remain and the colour edge moves from column 224 to column 112.
TEST_F(OrtRunner, AWideImageIsSqueezedToTheConfiguredSize) {
    // Left half red, right half blue.
    std::vector<std::uint8_t> rgb;
    for (int y = 0; y < 224; ++y) {
        for (int x = 0; x < 448; ++x) rgb.insert(rgb.end(), {std::uint8_t(x < 224 ? 255 : 0), 0, std::uint8_t(x < 224 ? 0 : 255)});
    }
    write_png(images / "wide.png", 448, 224, 3, rgb);
    const auto runner = image_runner(kRunnerModels / "pixels_passthrough.onnx", "{}");
    const auto output = runner->encode_image((images / "wide.png").string());
    ASSERT_TRUE(output.has_value()) << output.error();
    // Three planes of 224 * 224 values, 150528 in all, whatever the shape of the source.
    ASSERT_EQ(output->embedding_dim, 3U * 224 * 224);

    image::RgbImage source{448, 224, rgb};
    // The expected tensor uses the project's own triangle filter, so this fixes which filter the
    // runner applies and not merely that the result looks alike.
    const image::RgbImage squeezed = image::resize_triangle(source, {224, 224});
    expect_vector_near(output->vector, normalised(default_tensor(squeezed.pixels, 224 * 224)));
    // The halves stay halves: red on the left edge, blue on the right.
    const std::size_t plane = 224 * 224;
    // The first row is enough: red starts at index 0 and blue at two planes, and index 223 is the
    // last column of that row. Normalising divides by a positive number, so the signs of the
    // tensor survive.
    EXPECT_GT(output->vector[0], 0.0F);                 // red, column 0
    EXPECT_LT(output->vector[223], 0.0F);               // red, column 223
    EXPECT_LT(output->vector[2 * plane], 0.0F);         // blue, column 0
    EXPECT_GT(output->vector[2 * plane + 223], 0.0F);   // blue, column 223
}

// Both models must lead to the same normalised input tensor, whether the output was found by its
// name or taken because it came first.
TEST_F(OrtRunner, ReadsTheOutputNamedEmbeddingElseTheFirst) {
    const fs::path png = two_pixel_png();
    const std::string settings = R"({"size": {"width": 2, "height": 1}})";
    const std::vector<float> tensor = normalised({1.0F, -1.0F, -1.0F, 1.0F, -0.6F, -0.2F});

    const auto second = image_runner(kRunnerModels / "embedding_second.onnx", settings)->encode_image(png.string());
    ASSERT_TRUE(second.has_value()) << second.error();
    expect_vector_near(second->vector, tensor);

    const auto first = image_runner(kRunnerModels / "features_only.onnx", settings)->encode_image(png.string());
    ASSERT_TRUE(first.has_value()) << first.error();
    expect_vector_near(first->vector, tensor);
}

// Both runners build without complaint, so the element type is checked when an answer is read and
// the failure belongs to the call.
TEST_F(OrtRunner, AnOutputThatIsNotFloatFails) {
    const auto doubles = image_runner(kRunnerModels / "double_output.onnx", "{}")->encode_image(two_pixel_png().string());
    ASSERT_FALSE(doubles.has_value());
    EXPECT_THAT(doubles.error(), StartsWith("failed to read embedding tensor: "));

    const auto integers = text_runner(kRunnerModels / "ids_int64_output.onnx", 8)->encode_text("a photo");
    ASSERT_FALSE(integers.has_value());
    EXPECT_THAT(integers.error(), StartsWith("failed to read embedding tensor: "));
}

// The profile asks for 768 values and the encoder gives 512. The build still reports the runner as
// available, so the mismatch appears with the first encoding.
TEST_F(OrtRunner, TheProfileDimensionMustMatch) {
    const auto runner = image_runner(kRunnerModels / "dim512" / "image_encoder.onnx", "{}", 768);
    const auto output = runner->encode_image(two_pixel_png().string());
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), "embedding dimension mismatch: expected 768, got 512");
}

// The path does not exist, yet the error speaks of the encoder: the input name is checked before
// any file is touched. The text side has its own wording for the same condition.
TEST_F(OrtRunner, AnEncoderWithoutInputIsReportedBeforeTheFileIsOpened) {
    const auto image = image_runner(kRunnerModels / "no_input.onnx", "{}")->encode_image("/no/such/file.png");
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error(), "image encoder has no input");

    const auto text = text_runner(kRunnerModels / "no_input.onnx", 8)->encode_text("a photo");
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error(), "text encoder has no input");
}

// The sizes come from the configuration and are not rejected by the build. They cover a side of
// 2^32 - 1, a product of 65536 * 65536 = 2^32, which no longer fits in 32 bits, and a zero in
// either direction. Each must end as an error value, not as a crash or a huge allocation.
TEST_F(OrtRunner, ImageSizesWhoseTensorCannotBeBuiltFailTheCall) {
    const fs::path png = two_pixel_png();
    const std::string settings[] = {
        R"({"size": {"width": 4294967295, "height": 224}})",
        R"({"size": {"width": 65536, "height": 65536}})",
        R"({"size": {"width": 0, "height": 224}})",
        R"({"size": {"width": 224, "height": 0}})",
    };
    for (const std::string& setting : settings) {
        const auto output = image_runner(kRunnerModels / "pixels_passthrough.onnx", setting)->encode_image(png.string());
        ASSERT_FALSE(output.has_value()) << setting;
        EXPECT_THAT(output.error(), StartsWith("failed to create image tensor: ")) << setting;
    }
    // File errors still come first.
    const auto missing = image_runner(kRunnerModels / "pixels_passthrough.onnx", settings[2])->encode_image("/no/such.png");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), StartsWith("failed to open image /no/such.png: "));
}

// ---- Text ----

std::vector<float> ids_as_floats(const std::vector<int>& ids) { return normalised({ids.begin(), ids.end()}); }

// One row: a query, the length set in the manifest, whether the tokenizer knows "<pad>", and the
// ids the encoder must receive.
struct QueryCase {
    std::string query;
    std::uint64_t max_length;
    bool with_pad_token;
    std::vector<int> ids;  // as the reference tokenizer encodes them
};

// The sentence has five words, so with [CLS] and [SEP] it gives seven ids and three pads for a
// length of 10. At length 4 the text is cut to two words and [SEP] stays last. Without a pad token
// the filler is 0. "Warm rooms" is lowercased and split into warm, room, ##s, and "zebra!" becomes
// two unknown pieces, the word and the mark.
TEST_F(OrtRunner, TokenisesTheQueryToExactlyMaxLengthIds) {
    const QueryCase cases[] = {
        {"a photo of the cat", 10, true, {1, 4, 5, 6, 7, 8, 2, 3, 3, 3}},
        {"a photo of the cat", 4, true, {1, 4, 5, 2}},
        {"", 4, true, {1, 2, 3, 3}},
        {"", 10, false, {1, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Warm rooms", 10, true, {1, 9, 10, 11, 2, 3, 3, 3, 3, 3}},
        {"zebra!", 4, true, {1, 0, 0, 2}},
    };
    for (const QueryCase& c : cases) {
        const auto runner = text_runner(kRunnerModels / "ids_passthrough.onnx", c.max_length, c.with_pad_token);
        const auto output = runner->encode_text(c.query);
        ASSERT_TRUE(output.has_value()) << c.query << ": " << output.error();
        // The encoder answers its ids, so the dimension equals the number of ids passed, padding
        // included.
        EXPECT_EQ(output->embedding_dim, c.max_length) << c.query;
        expect_vector_near(output->vector, ids_as_floats(c.ids));
    }
}

TEST_F(OrtRunner, ALengthOfZeroInTheManifestStillFeedsOneId) {
    // One id leaves no room for both special tokens, so the tokenizer does not truncate; the
    // runner still passes exactly one id, the first.
    const auto output = text_runner(kRunnerModels / "ids_passthrough.onnx", 0)->encode_text("a photo of the cat");
    ASSERT_TRUE(output.has_value()) << output.error();
    // The remaining id is [CLS], which is 1; divided by its own length it stays 1, so no tolerance
    // is needed.
    EXPECT_EQ(output->vector, std::vector<float>{1.0F});
}

// Two queries must give different vectors, which would fail if the ids did not reach the encoder.
// The encoder has 8 dimensions although the profile names none.
TEST_F(OrtRunner, EmbedsAQueryWithTheTextEncoder) {
    const auto runner = text_runner(kTestModels / "text_encoder.onnx", 16);
    const auto a = runner->encode_text("a warm room");
    const auto b = runner->encode_text("the cat");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->embedding_dim, 8U);
    EXPECT_EQ(a->model_profile_id, "txt");
    EXPECT_NE(a->vector, b->vector);
}

// The runner is put together by hand, since the parts must hold a text session but no tokenizer.
// The call then has to answer an error instead of using the absent tokenizer.
TEST_F(OrtRunner, ATextEncoderNeedsItsTokenizer) {
    OrtRunnerParts parts;
    auto session = ort_runtime::load_session((kRunnerModels / "ids_passthrough.onnx").string(),
                                              ort_runtime::PoolPriority::normal);
    ASSERT_TRUE(session.has_value()) << session.error();
    parts.text_session = std::move(*session);
    parts.text_input_name = "input_ids";
    // The session is moved into the runner along with the other parts, so the parts variable must
    // not be used after this.
    const OrtEmbeddingRunner runner(std::move(parts));
    const auto output = runner.encode_text("a photo");
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), "tokenizer is not available for this profile");
}

// ---- Shared by both ----

TEST_F(OrtRunner, APoisonedSessionLockFailsOnlyItsEncoder) {
    // One runner with both encoders, so that damage to one session can be told apart from damage
    // to the whole runner.
    ModelFolder files;
    files.image_encoder = kRunnerModels / "pixels_passthrough.onnx";
    files.text_encoder = kRunnerModels / "ids_passthrough.onnx";
    files.preprocessor_config = R"({"size": {"width": 2, "height": 1}})";
    const auto runner = build(local_profile("both", {"image", "text"}), files);
    // The factory answers the general interface; the cast reaches the sessions behind it and
    // throws if the runner is of another type.
    const auto& ort = dynamic_cast<const OrtEmbeddingRunner&>(*runner);

    // An exception that leaves the callback marks the session as unusable, because its state can
    // no longer be relied on. The exception itself still reaches the caller.
    EXPECT_THROW((void)ort.parts().image_session->with_lock([](Ort::Session&) -> int { throw std::runtime_error("boom"); }),
                 std::runtime_error);
    // Tried twice because the mark must last: a failed call may not clear it and let the next one
    // through.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto image = runner->encode_image(two_pixel_png().string());
        ASSERT_FALSE(image.has_value());
        EXPECT_EQ(image.error(), "image encoder lock was poisoned");
    }
    // The text session has its own lock, so searches by text go on working.
    EXPECT_TRUE(runner->encode_text("a photo").has_value());
    // The session helper reports the same condition in general words; the runner's message names
    // the encoder instead.
    const auto name = ort_runtime::first_session_input_name(*ort.parts().image_session);
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error(), "ONNX session lock was poisoned");
}

TEST_F(OrtRunner, ServesSeveralThreadsAtOnce) {
    ModelFolder files;
    files.image_encoder = kTestModels / "image_encoder.onnx";
    files.text_encoder = kTestModels / "text_encoder.onnx";
    const auto runner = build(local_profile("both", {"image", "text"}, 8), files);
    const fs::path png = images / "photo.png";
    write_png(png, 64, 48, 3, pattern_pixels(64, 48, 3));
    // The reference answers are made before any other thread starts, so later differences can come
    // from nothing but the concurrent use.
    const auto image_alone = runner->encode_image(png.string());
    const auto text_alone = runner->encode_text("a photo of the cat");
    ASSERT_TRUE(image_alone && text_alone);

    std::vector<std::thread> threads;
    // Each thread writes to its own element, so no lock is needed, and the values are read after
    // all threads are joined. The size must match the number of threads.
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 5; ++i) {
                // Even threads encode the picture and odd ones the text: four threads with five
                // calls each, so 20 calls per encoder compete for the same session while the other
                // encoder is in use too.
                if (t % 2 == 0) {
                    const auto out = runner->encode_image(png.string());
                    if (!out || out->vector != image_alone->vector) ++mismatches[t];
                } else {
                    const auto out = runner->encode_text("a photo of the cat");
                    if (!out || out->vector != text_alone->vector) ++mismatches[t];
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches, std::vector<int>(8, 0));
}

// A session's workers take the priority of its kind, whatever the priority of the thread that
// loads it: an embedding run (lowered) may load the text encoder that searches then use.
TEST_F(OrtRunner, ASessionsWorkersRunAtItsKindsPriorityWhoeverLoadsIt) {
    constexpr int kWorkers = 3;  // the calling thread and two of the session's own
    const int normal = test_support::nice_of_calling_thread();
    // A higher nice value means a lower priority. If the test already ran at the background value,
    // the two cases below would expect the same number and prove nothing.
    ASSERT_LT(normal, threads::background_nice()) << "the test itself runs lowered";
    // Called while this thread still has its normal priority, before any loading thread lowers
    // itself. On Linux a new thread takes over the nice value of its creator, so a lowered loader
    // could not by itself supply normal workers.
    threads::keep_normal_priority_launcher();
    const struct {
        ort_runtime::PoolPriority priority;
        const char* name;
        int nice;
    } cases[] = {
        {ort_runtime::PoolPriority::normal, ort_runtime::kNormalPoolName, normal},
        {ort_runtime::PoolPriority::background, ort_runtime::kBackgroundPoolName, threads::background_nice()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Threads that already exist are noted, so that workers of other sessions are not counted
        // as belonging to this one.
        const auto before = test_support::process_threads();
        std::expected<std::unique_ptr<ort_runtime::GuardedSession>, std::string> session;
        // Loading happens on a thread of its own because lowering is meant to last, and an
        // ordinary process may not be able to raise the priority again. It is joined before the
        // result is read.
        std::thread([&] {
            threads::lower_current_thread_priority();
            session = ort_runtime::load_session((kTestModels / "image_encoder.onnx").string(), c.priority, kWorkers);
        }).join();
        ASSERT_TRUE(session.has_value()) << session.error();

        std::vector<int> workers;
        // The session is still alive here, so its workers are still running and listed. Threads
        // are picked by pool name, which leaves out unrelated ones started in the meantime.
        for (const auto& [tid, thread] : test_support::process_threads()) {
            if (before.contains(tid) || thread.name != c.name) continue;
            workers.push_back(thread.nice);
        }
        // The calling thread counts as one of the three, so two new threads are expected, each
        // with the nice value of the pool's kind and not of the lowered loader.
        EXPECT_EQ(workers, std::vector<int>(kWorkers - 1, c.nice));
    }
}

// ---- The output step ----

struct OutputCase {
    // Without a value the length is not compared, which is how the later checks can be reached
    // with vectors of any size.
    std::optional<std::uint32_t> expected_dim;
    std::vector<float> values;
    std::string error;
};

// The order shows where two faults meet: an empty vector with an expected size of 2 is a mismatch,
// and it is called empty only when no size is expected. In the last row both values are finite,
// but 1e30 squared is 1e60, far above the float limit of about 3.4e38, so the norm is rejected.
TEST(RunnerOutput, ChecksInOrderAndNormalises) {
    constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    const OutputCase failures[] = {
        {2, {}, "embedding dimension mismatch: expected 2, got 0"},
        {768, std::vector<float>(512, 1.0F), "embedding dimension mismatch: expected 768, got 512"},
        {std::nullopt, {}, "embedding vector is empty"},
        {3, {1.0F, kNan, 1.0F}, "embedding vector contains non-finite values"},
        {std::nullopt, {-kInf}, "embedding vector contains non-finite values"},
        {std::nullopt, {0.0F, 0.0F, -0.0F}, "embedding vector has invalid norm"},
        {std::nullopt, {1e30F, 1e30F}, "embedding vector has invalid norm"},
    };
    for (const OutputCase& c : failures) {
        // No session is needed: the output step uses the expected size and the origin fields, so
        // it can be tested on values given directly.
        OrtRunnerParts parts;
        parts.expected_dim = c.expected_dim;
        const auto output = OrtEmbeddingRunner(std::move(parts)).output(c.values);
        ASSERT_FALSE(output.has_value()) << c.error;
        EXPECT_EQ(output.error(), c.error);
    }

    // The squares 9 and 16 add up to 25, so both values are divided by 5. The dimension in the
    // answer, 2, is counted from the values, since no expected size is set.
    OrtRunnerParts parts;
    parts.model_profile_id = "p";
    parts.runtime_provider = "cpu";
    const auto output = OrtEmbeddingRunner(std::move(parts)).output({3.0F, 4.0F});
    ASSERT_TRUE(output.has_value()) << output.error();
    EXPECT_EQ(*output, (EmbeddingOutput{{0.6F, 0.8F}, "p", "cpu", 2}));
}

}  // namespace
}  // namespace quistal::model_runner
