// The developer tool as a user runs it: a real process over a models folder laid out like the
// data folder's, with the catalogue's "siglip2_base" profile (768 dimensions).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/child_process.h"
#include "model_test_support.h"
#include "platform/json/json_reader.h"

namespace quistal::model_runner {
namespace {

using embedding_testing::kRunnerModels;
using embedding_testing::lay_out_model_folder;
using embedding_testing::ModelFolder;
using embedding_testing::pattern_pixels;
using embedding_testing::TempDir;
using embedding_testing::write_png;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using ToolRun = quistal::testing::ChildRun;

// GoogleTest builds a new fixture for each test, so a test may delete or add files in its folder
// without disturbing the others.
class QuistalEmbedTool : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it.
    fs::path models = dir / "models";

    void SetUp() override {
        ModelFolder files;
        files.image_encoder = kRunnerModels / "dim768" / "image_encoder.onnx";
        files.text_encoder = kRunnerModels / "dim768" / "text_encoder.onnx";
        lay_out_model_folder(models, "siglip2_base", files);
    }

    ToolRun run(std::vector<std::string> arguments) {
        // The program path goes in front, as the first element of the command. The list is taken
        // by value, so the caller's copy stays as it was.
        arguments.insert(arguments.begin(), QUISTAL_EMBED_TOOL);
        ToolRun result = quistal::testing::run_child(arguments);
        EXPECT_NE(result.exit_code, -1) << "could not run " << QUISTAL_EMBED_TOOL;
        return result;
    }

    std::vector<std::string> arguments(const std::string& provider = "cpu") {
        // The positions matter: a test swaps the profile by overwriting index 3, the value after
        // "--profile".
        return {"--models-dir", models.string(), "--profile", "siglip2_base", "--provider", provider};
    }

    static void expect_embedding_line(const std::string& out) {
        // A failed ASSERT leaves only this helper, not the test that called it. Here it keeps
        // back() from being called on an empty string.
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        // The first newline must also be the last character, which rules out a second line before
        // it.
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
        auto document = json::Document::parse(out);
        ASSERT_TRUE(document.has_value()) << document.error();
        const json::Value root = document->root();
        std::vector<std::string> keys;
        for (const auto& [key, value] : root.members()) keys.emplace_back(key);
        // Vectors compare position by position, so the order of the keys counts as well as their
        // names, and an extra or absent key fails too.
        EXPECT_EQ(keys, (std::vector<std::string>{"vector", "model_profile_id", "runtime_provider", "embedding_dim"}));
        EXPECT_EQ(root.find("vector")->size(), 768U);
        EXPECT_EQ(root.find("model_profile_id")->as_string(), "siglip2_base");
        EXPECT_EQ(root.find("runtime_provider")->as_string(), "cpu");
        EXPECT_EQ(root.find("embedding_dim")->as_uint(), 768U);
        double sum = 0.0;
        for (const json::Value& value : root.find("vector")->elements()) sum += value.as_double() * value.as_double();
        // The sum of squares is the squared length, so this asks for a unit vector: 768 components
        // of 1/sqrt(768) each would give exactly 1. The tolerance leaves room for rounding in the
        // printed numbers.
        EXPECT_NEAR(sum, 1.0, 1e-4);
    }
};

TEST_F(QuistalEmbedTool, PrintsATextEmbeddingAsOneLineOfJson) {
    auto args = arguments();
    args.insert(args.end(), {"--text", "a warm room"});
    const ToolRun result = run(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    expect_embedding_line(result.out);
}

TEST_F(QuistalEmbedTool, PrintsAnImageEmbeddingAsOneLineOfJson) {
    const fs::path png = dir / "room.png";
    write_png(png, 30, 20, 3, pattern_pixels(30, 20, 3));
    auto args = arguments();
    args.insert(args.end(), {"--image", png.string()});
    const ToolRun result = run(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    expect_embedding_line(result.out);
}

TEST_F(QuistalEmbedTool, ReportsTheRuntimeReasonOrTheEncodeErrorWithExitCode1) {
    // The model files are all in place for this run, so the provider is the one thing that can be
    // refused.
    auto unavailable = arguments("coreml");
    unavailable.insert(unavailable.end(), {"--text", "x"});
    const ToolRun provider = run(unavailable);
    EXPECT_EQ(provider.exit_code, 1);
    EXPECT_EQ(provider.err, "Only the CPU ONNX Runtime provider is wired in this build.\n");
    EXPECT_EQ(provider.out, "");

    // Removed only after the provider check, and the next run goes back to "cpu", so the absent
    // tokenizer is what the tool reports.
    fs::remove(models / "siglip2_base" / "tokenizer.json");
    auto missing = arguments();
    missing.insert(missing.end(), {"--text", "x"});
    const ToolRun files = run(missing);
    EXPECT_EQ(files.exit_code, 1);
    EXPECT_EQ(files.err, "Model files are not installed for this profile.\n");

    auto other_profile = arguments();
    // The tokenizer of siglip2_base is still gone, but this run names a profile that is not
    // configured, and that is the error expected.
    other_profile[3] = "no_such_profile";
    other_profile.insert(other_profile.end(), {"--text", "x"});
    EXPECT_EQ(run(other_profile).err, "No model profile is configured.\n");
}

TEST_F(QuistalEmbedTool, AnImageThatCannotBeOpenedFailsWithExitCode1) {
    auto args = arguments();
    const std::string path = (dir / "absent.png").string();
    args.insert(args.end(), {"--image", path});
    const ToolRun result = run(args);
    EXPECT_EQ(result.exit_code, 1);
    // Only the start is compared, since the text after the colon may differ between systems.
    EXPECT_THAT(result.err, StartsWith("failed to open image " + path + ": "));
    EXPECT_EQ(result.out, "");
}

TEST_F(QuistalEmbedTool, AMalformedCommandLineShowsTheUsage) {
    // The lambdas are needed because insert returns an iterator, not the vector. In order, the
    // lists have no arguments, no input, both inputs, an option without its value, a repeated
    // option, an unknown option and no --models-dir.
    const std::vector<std::vector<std::string>> malformed = {
        {},
        arguments(),                                                   // neither --image nor --text
        [&] { auto a = arguments(); a.insert(a.end(), {"--text", "x", "--image", "y"}); return a; }(),
        [&] { auto a = arguments(); a.insert(a.end(), {"--text"}); return a; }(),
        [&] { auto a = arguments(); a.insert(a.end(), {"--text", "x", "--text", "y"}); return a; }(),
        [&] { auto a = arguments(); a.insert(a.end(), {"--colour", "x"}); return a; }(),
        {"--profile", "siglip2_base", "--provider", "cpu", "--text", "x"},
    };
    for (const auto& args : malformed) {
        const ToolRun result = run(args);
        // Exit code 2 keeps a wrong command line apart from a failed run, which ends with 1.
        EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_THAT(result.err, StartsWith("usage: quistal-embed --models-dir DIR --profile ID --provider cpu"));
    }
}

}  // namespace
}  // namespace quistal::model_runner
