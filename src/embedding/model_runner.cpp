/*
 * Turns a profile id into a status and a runner that match each other. `build_runner` starts from
 * `probe_runtime`, looks at the files a second time and hands the resolved paths to
 * `OrtEmbeddingRunner::create`; a failure at any of these three steps goes through `unavailable`,
 * so the answer carries a runner object either way. On success the probe's own status is passed on
 * unchanged, while a failure after the probe gets a copy of it with a new code and reason.
 */
#include "embedding/model_runner.h"

#include <algorithm>
#include <utility>

#include "embedding/model_assets.h"
#include "embedding/ort_embedding_runner.h"

namespace quistal::model_runner {
namespace {

// The answer points into `profiles`, so it holds only while that vector lives and is not changed.
// With two profiles of the same id the first one wins.
const models::ModelProfile* find_profile(const std::vector<models::ModelProfile>& profiles,
                                         const std::string& profile_id) {
    const auto found = std::find_if(profiles.begin(), profiles.end(),
                                    [&](const models::ModelProfile& profile) { return profile.id == profile_id; });
    return found == profiles.end() ? nullptr : &*found;
}

// Copies what the profile and the probe know. `available`, `status` and `reason` are left at their
// defaults: `probe_runtime` sets the code and reason in each of its branches, but `available` only
// in the ready one.
models::ModelRuntimeStatus status_of(const models::ModelProfile& profile, const std::string& provider_id,
                                     const model_assets::ModelAssetProbe& probe) {
    models::ModelRuntimeStatus status;
    status.selectedProfileId = profile.id;
    status.modelName = profile.modelName;
    status.runtimeProviderId = provider_id;
    status.modelAssetsDir = probe.model_assets_dir;
    status.embeddingDim = profile.embeddingDim;
    status.requiredFiles = probe.required_files;
    status.missingFiles = probe.missing_files;
    return status;
}

BuiltRunner unavailable(models::ModelRuntimeStatus status) {
    // The runner takes a copy here because the status itself is moved into the answer on the next
    // line.
    auto runner = std::make_unique<UnavailableOnnxRunner>(status);
    return BuiltRunner{std::move(status), std::move(runner)};
}

}  // namespace

std::expected<EmbeddingOutput, std::string> UnavailableOnnxRunner::encode_image(const std::string&) const {
    return std::unexpected(status_.reason);
}

std::expected<EmbeddingOutput, std::string> UnavailableOnnxRunner::encode_text(const std::string&) const {
    return std::unexpected(status_.reason);
}

models::ModelRuntimeStatus probe_runtime(const std::vector<models::ModelProfile>& profiles,
                                         const std::string& profile_id, const std::string& provider_id,
                                         const std::string& models_dir) {
    const models::ModelProfile* profile = find_profile(profiles, profile_id);
    if (profile == nullptr) {
        // Without a profile there is nothing to probe, so the dimension and the file lists keep
        // their defaults and the disk is not touched.
        models::ModelRuntimeStatus status;
        status.selectedProfileId = profile_id;
        status.modelName = "unknown";
        status.runtimeProviderId = provider_id;
        status.modelAssetsDir = models_dir;
        status.available = false;
        status.status = kStatusNotConfigured;
        status.reason = kReasonNotConfigured;
        return status;
    }
    models::ModelRuntimeStatus status =
        status_of(*profile, provider_id, model_assets::probe_model_assets(models_dir, *profile));
    // Missing files are reported before an unusable provider.
    if (!status.missingFiles.empty()) {
        status.status = kStatusModelFilesMissing;
        status.reason = kReasonModelFilesMissing;
    } else if (provider_id == kCpuProvider) {
        status.available = true;
        status.status = kStatusReady;
        status.reason = kReasonReady;
    } else {
        status.status = kStatusProviderUnavailable;
        status.reason = kReasonProviderUnavailable;
    }
    return status;
}

models::ModelRuntimeStatus unavailable_status(const models::ModelRuntimeStatus& status, const std::string& code,
                                              const std::string& reason) {
    models::ModelRuntimeStatus copy = status;
    copy.available = false;
    copy.status = code;
    copy.reason = reason;
    return copy;
}

BuiltRunner build_runner(const std::vector<models::ModelProfile>& profiles, const std::string& profile_id,
                         const std::string& provider_id, const std::string& models_dir) {
    models::ModelRuntimeStatus status = probe_runtime(profiles, profile_id, provider_id, models_dir);
    if (!status.available) return unavailable(std::move(status));
    // The lookup cannot give null here: `available` is set only for a profile that was found, and
    // `profiles` is the same unchanged vector.
    const models::ModelProfile& profile = *find_profile(profiles, profile_id);

    // The files may have gone since the probe; what is loaded is what this second look found.
    const model_assets::ModelAssetProbe again = model_assets::probe_model_assets(models_dir, profile);
    if (!again.missing_files.empty()) {
        // The copy still carries the first probe's directory and file lists, in which nothing was
        // missing; the three assignments below replace them so that the status names the files
        // that are gone now.
        models::ModelRuntimeStatus missing = unavailable_status(status, kStatusModelFilesMissing, kReasonModelFilesMissing);
        missing.modelAssetsDir = again.model_assets_dir;
        missing.requiredFiles = again.required_files;
        missing.missingFiles = again.missing_files;
        return unavailable(std::move(missing));
    }
    const model_assets::ResolvedModelAssets assets = model_assets::resolve_model_assets(
        model_assets::model_dir_for(models_dir, profile.id), again.required_files);

    auto runner = OrtEmbeddingRunner::create(assets, profile, provider_id);
    // `status` is copied, not moved, and the text of the failed loading step becomes the reason
    // that both encode operations will answer.
    if (!runner) return unavailable(unavailable_status(status, kStatusRuntimeLoadFailed, runner.error()));
    return BuiltRunner{std::move(status), std::move(*runner)};
}

}  // namespace quistal::model_runner
