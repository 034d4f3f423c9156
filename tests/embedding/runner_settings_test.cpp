/*
 * Feeds short JSON texts to the readers of the model settings and checks what comes out. The
 * readers follow different rules: parse_model_manifest rejects a malformed manifest with an error,
 * and text_max_length works only on a manifest that parsed. preprocessing_settings reports no
 * error and puts a default in place of an entry it cannot use, which is why its tests compare
 * values instead of messages. Most cases sit in tables walked by a loop, with the input printed on
 * failure.
 */
#include "embedding/runner_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quistal::model_runner {
namespace {

using ::testing::HasSubstr;

struct LengthCase {
    std::string manifest;
    std::uint64_t max_length;
};

TEST(ModelManifest, TextLengthFollowsTheManifest) {
    // An absent or null length means 64, and a given one is clamped to 1 through 512: 0 becomes 1,
    // 77 stays, 4096 becomes 512. The largest 64-bit unsigned value must also be read without
    // overflow before it is clamped. Other keys are ignored, whatever their type.
    const LengthCase cases[] = {
        {R"({})", 64},
        {R"({"text_encoder": null})", 64},
        {R"({"text_encoder": {}})", 64},
        {R"({"text_encoder": {"max_length": null}})", 64},
        {R"({"text_encoder": {"max_length": 0}})", 1},
        {R"({"text_encoder": {"max_length": 1}})", 1},
        {R"({"text_encoder": {"max_length": 77}})", 77},
        {R"({"text_encoder": {"max_length": 512}})", 512},
        {R"({"text_encoder": {"max_length": 4096}})", 512},
        {R"({"text_encoder": {"max_length": 18446744073709551615}})", 512},
        {R"({"name": "x", "text_encoder": {"max_length": 32, "hidden": [1, 2]}, "image_encoder": 5})", 32},
    };
    for (const LengthCase& c : cases) {
        const auto manifest = parse_model_manifest(c.manifest);
        // Ends the test at the first manifest that fails to parse, because the next line
        // dereferences the result.
        ASSERT_TRUE(manifest.has_value()) << c.manifest << ": " << manifest.error();
        EXPECT_EQ(text_max_length(*manifest), c.max_length) << c.manifest;
    }
}

struct ManifestFailure {
    std::string manifest;
    std::string message_part;
};

TEST(ModelManifest, MalformedManifestsFailTheParse) {
    // The notation decides, not the value: 77.0 is refused although it is a whole number. A
    // repeated known field is refused even when both copies are equal, as with the two empty
    // text_encoder objects.
    const ManifestFailure cases[] = {
        {R"("a string")", "expected struct ModelManifest"},
        {R"([{"max_length": 5}])", "expected struct ModelManifest"},
        {R"(null)", "expected struct ModelManifest"},
        {R"({"text_encoder": 5})", "expected struct TextEncoderManifest"},
        {R"({"text_encoder": [77]})", "expected struct TextEncoderManifest"},
        {R"({"text_encoder": {"max_length": -1}})", "integer `-1`"},
        {R"({"text_encoder": {"max_length": 77.0}})", "floating point"},
        {R"({"text_encoder": {"max_length": 1.5}})", "floating point"},
        {R"({"text_encoder": {"max_length": "77"}})", "string"},
        {R"({"text_encoder": {}, "text_encoder": {}})", "duplicate field `text_encoder`"},
        {R"({"text_encoder": {"max_length": 5, "max_length": 6}})", "duplicate field `max_length`"},
        {R"({"text_encoder": )", ""},
    };
    for (const ManifestFailure& c : cases) {
        const auto manifest = parse_model_manifest(c.manifest);
        ASSERT_FALSE(manifest.has_value()) << c.manifest;
        EXPECT_THAT(manifest.error(), HasSubstr(c.message_part)) << c.manifest;
    }
}

TEST(ModelManifest, UnknownKeysMayRepeat) {
    // Only fields the parser reads are checked for repeats, so a second "note" passes and the
    // length of 8 is still found.
    const auto manifest = parse_model_manifest(R"({"note": 1, "note": 2, "text_encoder": {"max_length": 8}})");
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(text_max_length(*manifest), 8U);
}

// The parsed document lives only for this call. The settings are returned by value and hold their
// own numbers.
PreprocessingSettings settings_of(const std::string& text) {
    auto document = json::Document::parse(text);
    EXPECT_TRUE(document.has_value()) << text;
    return preprocessing_settings(document->root());
}

TEST(PreprocessingSettings, ReadsEveryEntry) {
    // Width and height differ, so mixing them up would show. The numbers for image_std are written
    // as integers and must still arrive as floats.
    const PreprocessingSettings settings = settings_of(
        R"({"size": {"width": 384, "height": 256}, "image_mean": [0.25, 0.5, 0.75], "image_std": [1, 2, 3],)"
        R"( "rescale_factor": 0.5, "do_rescale": false, "do_normalize": false})");
    EXPECT_EQ(settings.image_width, 384U);
    EXPECT_EQ(settings.image_height, 256U);
    EXPECT_EQ(settings.image_mean, (std::array<float, 3>{0.25F, 0.5F, 0.75F}));
    EXPECT_EQ(settings.image_std, (std::array<float, 3>{1.0F, 2.0F, 3.0F}));
    EXPECT_EQ(settings.rescale_factor, 0.5F);
    EXPECT_FALSE(settings.do_rescale);
    EXPECT_FALSE(settings.do_normalize);
}

TEST(PreprocessingSettings, AbsentEntriesKeepTheirDefaults) {
    const PreprocessingSettings settings =
        settings_of(R"({"size": {"width": 384, "height": 384}, "image_mean": [0.25, 0.5, 0.75], "do_normalize": false})");
    EXPECT_EQ(settings.image_width, 384U);
    EXPECT_EQ(settings.image_height, 384U);
    EXPECT_EQ(settings.image_mean, (std::array<float, 3>{0.25F, 0.5F, 0.75F}));
    EXPECT_EQ(settings.image_std, (std::array<float, 3>{0.5F, 0.5F, 0.5F}));
    // Exact equality needs the same single-precision division on both sides; 1.0 / 255.0 in double
    // would not match.
    EXPECT_EQ(settings.rescale_factor, 1.0F / 255.0F);
    EXPECT_TRUE(settings.do_rescale);
    EXPECT_FALSE(settings.do_normalize);
}

// The width is raw JSON text, not a number, so a case can hold a quoted string, null or an
// exponent.
struct SideCase {
    std::string width;
    std::uint32_t expected;
};

TEST(PreprocessingSettings, OnlyPlainIntegersFrom0To2Pow32Minus1AreSizes) {
    // The last value that fits is 4294967295. One more gives the default 224 and does not wrap
    // round to 0. Both 384.0 and 3.84e2 equal 384 but are not written as plain integers, so they
    // also give 224, while 0 is taken as it stands.
    const SideCase cases[] = {
        {"0", 0},          {"1", 1},           {"4294967295", 4294967295U}, {"-1", 224},
        {"1.5", 224},      {"384.0", 224},     {"3.84e2", 224},             {"4294967296", 224},
        {"\"384\"", 224},  {"null", 224},      {"18446744073709551615", 224},
    };
    for (const SideCase& c : cases) {
        // The height stays at 32 in every case, which shows that a refused width leaves it alone.
        const PreprocessingSettings settings = settings_of(R"({"size": {"width": )" + c.width + R"(, "height": 32}})");
        EXPECT_EQ(settings.image_width, c.expected) << c.width;
        EXPECT_EQ(settings.image_height, 32U) << c.width;
    }
}

TEST(PreprocessingSettings, UnusableEntriesFallBackOneByOne) {
    // Each text is valid JSON, so parsing succeeds and only the entries are unusable: a top level
    // that is no object, values of the wrong type, or lists of two or four numbers where three are
    // needed.
    const std::string documents[] = {
        R"([1, 2, 3])",
        R"("text")",
        R"({"size": 384, "image_mean": [0.5, 0.5], "image_std": [0.1, "x", 0.1], "rescale_factor": "0.5",)"
        R"( "do_rescale": 0, "do_normalize": "false"})",
        R"({"size": {"shortest_edge": 384}, "image_mean": [1, 2, 3, 4], "image_std": {"0": 1}})",
    };
    for (const std::string& document : documents) {
        EXPECT_EQ(settings_of(document), PreprocessingSettings{}) << document;
    }
    // An unusable entry does not spoil its neighbours.
    const PreprocessingSettings mixed = settings_of(R"({"size": {"width": 1.5, "height": 300}, "image_mean": [0.5, 0.5]})");
    EXPECT_EQ(mixed.image_width, 224U);
    EXPECT_EQ(mixed.image_height, 300U);
    EXPECT_EQ(mixed.image_mean, (std::array<float, 3>{0.5F, 0.5F, 0.5F}));
}

TEST(ReadTriplet, TakesExactlyThreeNumbersOfAnyKind) {
    // Integer, decimal and exponent forms all count as numbers, but true does not, even though C++
    // would convert it to 1. A list that is too short, a wrong element, a plain number or an
    // absent key gives no triplet at all, not a partly filled one.
    auto document = json::Document::parse(R"({"a": [1, 0.5, -2e-1], "b": [1, 2], "c": [1, true, 3], "d": 3})");
    ASSERT_TRUE(document.has_value());
    const json::Value root = document->root();
    EXPECT_EQ(ort_runtime::read_triplet(root, "a"), (std::array<float, 3>{1.0F, 0.5F, -0.2F}));
    EXPECT_FALSE(ort_runtime::read_triplet(root, "b"));
    EXPECT_FALSE(ort_runtime::read_triplet(root, "c"));
    EXPECT_FALSE(ort_runtime::read_triplet(root, "d"));
    EXPECT_FALSE(ort_runtime::read_triplet(root, "missing"));
}

}  // namespace
}  // namespace quistal::model_runner
