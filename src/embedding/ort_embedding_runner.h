// The ONNX runner: embeds an image file or a query text with one profile's encoders on the
// processor and answers the L2-normalised vector.
//
// Both operations end in the same checks and the same normalisation, so that an image vector
// and a query vector of one profile compare by cosine similarity.
//
// Threads: any thread may call the operations, also at once. Each encoder session has its own
// lock, held for one inference and the output step; decoding, resizing, tokenising and tensor
// creation happen before it is taken. The runner owns its sessions and tokenizer and releases
// them when dropped; it never changes them after construction.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/model_records.h"
#include "embedding/model_assets.h"
#include "embedding/model_runner.h"
#include "embedding/ort_runtime.h"
#include "embedding/runner_settings.h"
#include "platform/tokenizer/tokenizer.h"

namespace quistal::model_runner {

// Everything a runner holds. A session is absent when the profile does not need that encoder;
// its input name is absent when the model declares no input.
struct OrtRunnerParts {
    std::string model_profile_id{};
    std::string model_version{};
    std::string runtime_provider{};
    std::unique_ptr<ort_runtime::GuardedSession> image_session{};
    std::optional<std::string> image_input_name{};
    std::unique_ptr<ort_runtime::GuardedSession> text_session{};
    std::optional<std::string> text_input_name{};
    std::optional<tokenizer::Tokenizer> tokenizer{};
    // When present, every output must have exactly this many components.
    std::optional<std::uint32_t> expected_dim{};
    PreprocessingSettings preprocessing{};
    // The fixed token count of every text input, 1 to 512.
    std::uint64_t max_length = kDefaultMaxLength;
};

class OrtEmbeddingRunner final : public EmbeddingModelRunner {
public:
    // Reads the manifest and the preprocessing settings, loads the sessions and the tokenizer
    // of the resolved files, and answers the runner or the text of the first failed step.
    [[nodiscard]] static std::expected<std::unique_ptr<OrtEmbeddingRunner>, std::string> create(
        const model_assets::ResolvedModelAssets& assets, const models::ModelProfile& profile,
        const std::string& provider_id);

    explicit OrtEmbeddingRunner(OrtRunnerParts parts) : parts_(std::move(parts)) {}

    // Decodes the file (its content decides the format), resizes it to the configured size,
    // runs the image encoder and normalises the output.
    [[nodiscard]] std::expected<EmbeddingOutput, std::string> encode_image(const std::string& path) const override;
    // Everything of `encode_image` before the encoder: checks, decoding, resizing, tensor values.
    [[nodiscard]] PreparedImage prepare_image(const std::string& path) const override;
    // The rest: the tensor, the encoder and the output step (or the preparation's failure).
    [[nodiscard]] std::expected<EmbeddingOutput, std::string> encode_prepared_image(
        PreparedImage prepared) const override;
    // Tokenises the query as given (special tokens, truncation and padding to `max_length`),
    // runs the text encoder and normalises the output.
    [[nodiscard]] std::expected<EmbeddingOutput, std::string> encode_text(const std::string& query) const override;

    // Checks the extracted values (expected dimension, not empty, finite, a usable norm) and
    // divides them by their L2 norm.
    [[nodiscard]] std::expected<EmbeddingOutput, std::string> output(std::vector<float> values) const;

    [[nodiscard]] const OrtRunnerParts& parts() const { return parts_; }

private:
    OrtRunnerParts parts_;
};

}  // namespace quistal::model_runner
