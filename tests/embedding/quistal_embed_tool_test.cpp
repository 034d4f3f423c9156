// The developer tool as a user runs it: a real process over a models folder laid out like the
// data folder's, with the catalogue's "siglip2_base" profile (768 dimensions).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_test_support.h"
#include "platform/json/json_reader.h"

extern char** environ;

namespace quistal::model_runner {
namespace {

using embedding_testing::kRunnerModels;
using embedding_testing::lay_out_model_folder;
using embedding_testing::ModelFolder;
using embedding_testing::pattern_pixels;
using embedding_testing::read_text;
using embedding_testing::TempDir;
using embedding_testing::write_png;
using ::testing::StartsWith;
namespace fs = std::filesystem;

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

class QuistalEmbedTool : public ::testing::Test {
protected:
    TempDir dir;
    fs::path models = dir / "models";

    void SetUp() override {
        ModelFolder files;
        files.image_encoder = kRunnerModels / "dim768" / "image_encoder.onnx";
        files.text_encoder = kRunnerModels / "dim768" / "text_encoder.onnx";
        lay_out_model_folder(models, "siglip2_base", files);
    }

    ToolRun run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), QUISTAL_EMBED_TOOL);
        std::vector<char*> argv;
        for (std::string& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        const fs::path out = dir / "stdout";
        const fs::path err = dir / "stderr";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        ToolRun result;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "could not start " << argv[0];
            return result;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.out = read_text(out);
        result.err = read_text(err);
        return result;
    }

    std::vector<std::string> arguments(const std::string& provider = "cpu") {
        return {"--models-dir", models.string(), "--profile", "siglip2_base", "--provider", provider};
    }

    static void expect_embedding_line(const std::string& out) {
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
        auto document = json::Document::parse(out);
        ASSERT_TRUE(document.has_value()) << document.error();
        const json::Value root = document->root();
        std::vector<std::string> keys;
        for (const auto& [key, value] : root.members()) keys.emplace_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"vector", "model_profile_id", "runtime_provider", "embedding_dim"}));
        EXPECT_EQ(root.find("vector")->size(), 768U);
        EXPECT_EQ(root.find("model_profile_id")->as_string(), "siglip2_base");
        EXPECT_EQ(root.find("runtime_provider")->as_string(), "cpu");
        EXPECT_EQ(root.find("embedding_dim")->as_uint(), 768U);
        double sum = 0.0;
        for (const json::Value& value : root.find("vector")->elements()) sum += value.as_double() * value.as_double();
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
    auto unavailable = arguments("coreml");
    unavailable.insert(unavailable.end(), {"--text", "x"});
    const ToolRun provider = run(unavailable);
    EXPECT_EQ(provider.exit_code, 1);
    EXPECT_EQ(provider.err, "Only the CPU ONNX Runtime provider is wired in this build.\n");
    EXPECT_EQ(provider.out, "");

    fs::remove(models / "siglip2_base" / "tokenizer.json");
    auto missing = arguments();
    missing.insert(missing.end(), {"--text", "x"});
    const ToolRun files = run(missing);
    EXPECT_EQ(files.exit_code, 1);
    EXPECT_EQ(files.err, "Model files are not installed for this profile.\n");

    auto other_profile = arguments();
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
    EXPECT_THAT(result.err, StartsWith("failed to open image " + path + ": "));
    EXPECT_EQ(result.out, "");
}

TEST_F(QuistalEmbedTool, AMalformedCommandLineShowsTheUsage) {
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
        EXPECT_EQ(result.exit_code, 2) << ::testing::PrintToString(args);
        EXPECT_THAT(result.err, StartsWith("usage: quistal-embed --models-dir DIR --profile ID --provider cpu"));
    }
}

}  // namespace
}  // namespace quistal::model_runner
