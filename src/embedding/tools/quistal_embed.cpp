// quistal-embed: embeds one image file or one query text with a profile's models exactly as a
// search does (the runner is built from the built-in catalogue and the models folder), and
// prints the embedding as one line of JSON. A developer's tool for checking installed models.
//
//   quistal-embed --models-dir DIR --profile ID --provider cpu (--image PATH | --text TEXT)
//
// Exit codes: 0 with the JSON on standard output; 1 with the runtime's reason or the encode
// error on standard error; 2 for a malformed command line.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "domain/model_catalog.h"
#include "embedding/model_runner.h"
#include "platform/json/json_writer.h"

namespace {

using quistal::model_runner::EmbeddingOutput;

constexpr const char* kUsage =
    "usage: quistal-embed --models-dir DIR --profile ID --provider cpu (--image PATH | --text TEXT)\n";

struct Arguments {
    std::string models_dir;
    std::string profile;
    std::string provider;
    std::optional<std::string> image;
    std::optional<std::string> text;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    std::optional<std::string> models_dir;
    std::optional<std::string> profile;
    std::optional<std::string> provider;
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        std::optional<std::string>* slot = nullptr;
        if (flag == "--models-dir") slot = &models_dir;
        else if (flag == "--profile") slot = &profile;
        else if (flag == "--provider") slot = &provider;
        else if (flag == "--image") slot = &arguments.image;
        else if (flag == "--text") slot = &arguments.text;
        // Each option once, and each with its value.
        if (slot == nullptr || slot->has_value() || i + 1 >= argc) return std::nullopt;
        *slot = argv[++i];
    }
    if (!models_dir || !profile || !provider) return std::nullopt;
    if (arguments.image.has_value() == arguments.text.has_value()) return std::nullopt;
    arguments.models_dir = *models_dir;
    arguments.profile = *profile;
    arguments.provider = *provider;
    return arguments;
}

std::string output_json(const EmbeddingOutput& output) {
    std::string text;
    quistal::json::Writer writer(text);
    writer.begin_object();
    writer.key("vector");
    writer.begin_array();
    for (const float value : output.vector) writer.f32(value);
    writer.end_array();
    writer.key("model_profile_id");
    writer.string(output.model_profile_id);
    writer.key("runtime_provider");
    writer.string(output.runtime_provider);
    writer.key("embedding_dim");
    writer.u64(output.embedding_dim);
    writer.end_object();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Arguments> arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const auto built = quistal::model_runner::build_runner(quistal::model_catalog::model_profiles(),
                                                           arguments->profile, arguments->provider,
                                                           arguments->models_dir);
    if (!built.status.available) {
        std::fprintf(stderr, "%s\n", built.status.reason.c_str());
        return 1;
    }
    const auto output = arguments->image ? built.runner->encode_image(*arguments->image)
                                         : built.runner->encode_text(*arguments->text);
    if (!output) {
        std::fprintf(stderr, "%s\n", output.error().c_str());
        return 1;
    }
    std::printf("%s\n", output_json(*output).c_str());
    return 0;
}
