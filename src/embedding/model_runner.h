// Whether a model profile can run, and the runner that embeds images and query texts with it.
//
// `probe_runtime` is the cheap readiness check: the catalogue's profiles and which model files
// exist, nothing read. `build_runner` loads everything a profile needs (manifests, preprocessing
// settings, ONNX sessions, tokenizer) and never fails as a whole: any failure becomes an
// `UnavailableOnnxRunner` whose status is also the answered one. Every build reads and loads
// everything again; runner_cache.h keeps built runners while their files are unchanged.
//
// Threads: the probe and the build run on the caller's thread; the probe only reads file
// metadata, so callers may hold the application state's lock around it, while the build is
// always called without it. A runner is owned by its caller and may be used from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/model_records.h"

namespace quistal::model_runner {

// Runtime status codes.
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kStatusNotConfigured = "not_configured";
inline constexpr const char* kStatusModelFilesMissing = "model_files_missing";
inline constexpr const char* kStatusProviderUnavailable = "provider_unavailable";
inline constexpr const char* kStatusRuntimeLoadFailed = "runtime_load_failed";

inline constexpr const char* kReasonNotConfigured = "No model profile is configured.";
inline constexpr const char* kReasonModelFilesMissing = "Model files are not installed for this profile.";
inline constexpr const char* kReasonReady = "ONNX Runtime CPU runner is available.";
inline constexpr const char* kReasonProviderUnavailable = "Only the CPU ONNX Runtime provider is wired in this build.";

// The only provider wired in.
inline constexpr const char* kCpuProvider = "cpu";

// One embedding: the L2-normalised vector and what made it.
struct EmbeddingOutput {
    std::vector<float> vector{};
    std::string model_profile_id{};
    std::string runtime_provider{};
    std::uint64_t embedding_dim = 0;

    friend bool operator==(const EmbeddingOutput&, const EmbeddingOutput&) = default;
};

// An image file made ready for the image encoder, or the text of the step that failed.
struct PreparedImage {
    std::string path;
    // The encoder's input values; none when the runner prepares nothing ahead.
    std::optional<std::expected<std::vector<float>, std::string>> input;
};

// Turns an image file or a query text into an embedding. Both operations leave the runner as
// it is, so one runner serves any number of calls.
//
// `encode_image` also comes in two halves, so that an embedding run can decode and resize the
// next image on another thread while the encoder works on the current one:
// `encode_prepared_image(prepare_image(path))` answers exactly what `encode_image(path)` does.
// Runners that have nothing to prepare keep the defaults, which do all the work in the second half.
class EmbeddingModelRunner {
public:
    virtual ~EmbeddingModelRunner() = default;

    [[nodiscard]] virtual std::expected<EmbeddingOutput, std::string> encode_image(const std::string& path) const = 0;
    [[nodiscard]] virtual std::expected<EmbeddingOutput, std::string> encode_text(const std::string& query) const = 0;

    [[nodiscard]] virtual PreparedImage prepare_image(const std::string& path) const { return PreparedImage{path, {}}; }
    [[nodiscard]] virtual std::expected<EmbeddingOutput, std::string> encode_prepared_image(
        PreparedImage prepared) const {
        return encode_image(prepared.path);
    }
};

// The runner of a profile that cannot run: both operations fail with its status's reason.
class UnavailableOnnxRunner final : public EmbeddingModelRunner {
public:
    explicit UnavailableOnnxRunner(models::ModelRuntimeStatus status) : status_(std::move(status)) {}

    [[nodiscard]] std::expected<EmbeddingOutput, std::string> encode_image(const std::string& path) const override;
    [[nodiscard]] std::expected<EmbeddingOutput, std::string> encode_text(const std::string& query) const override;

    [[nodiscard]] const models::ModelRuntimeStatus& status() const { return status_; }

private:
    models::ModelRuntimeStatus status_;
};

// The answer of `build_runner`: look at `status.available` before using the runner.
struct BuiltRunner {
    models::ModelRuntimeStatus status;
    std::unique_ptr<EmbeddingModelRunner> runner;
};

// The readiness of profile `profile_id` with provider `provider_id`, by the catalogue and the
// files in `models_dir`: "not_configured" (no such profile), "model_files_missing", "ready"
// (provider "cpu") or "provider_unavailable", in that order of precedence.
[[nodiscard]] models::ModelRuntimeStatus probe_runtime(const std::vector<models::ModelProfile>& profiles,
                                                       const std::string& profile_id,
                                                       const std::string& provider_id,
                                                       const std::string& models_dir);

// A copy of `status` with `available` false and the given code and reason.
[[nodiscard]] models::ModelRuntimeStatus unavailable_status(const models::ModelRuntimeStatus& status,
                                                            const std::string& code, const std::string& reason);

// Probes, then loads the profile's manifests, preprocessing settings, encoders and tokenizer.
// Every failure answers an unavailable status (the probe's own, "model_files_missing" when a
// file vanished since, or "runtime_load_failed" with the failed step's text as reason) and an
// `UnavailableOnnxRunner` holding it.
[[nodiscard]] BuiltRunner build_runner(const std::vector<models::ModelProfile>& profiles,
                                       const std::string& profile_id, const std::string& provider_id,
                                       const std::string& models_dir);

}  // namespace quistal::model_runner
