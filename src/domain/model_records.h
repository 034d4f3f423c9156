// Model, scenario and runtime records: the built-in catalogue's rows, the selected runtime
// settings and the readiness of a profile.
//
// Plain values, copied freely between threads; each owns its texts and lists. Member names are
// the JSON keys (domain/records_json.h writes them).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quistal::models {

// One embedding model of the built-in catalogue.
struct ModelProfile {
    std::string id{};
    std::string providerType{};
    std::string modelName{};
    std::string modelVersion{};
    std::string displayName{};
    std::string role{};
    std::vector<std::string> modalities{};
    bool enabledByDefault = false;
    std::optional<std::uint32_t> embeddingDim{};
    std::string licenseSummary{};
    std::string status{};

    friend bool operator==(const ModelProfile&, const ModelProfile&) = default;
};

// One search scenario and the profile its searches use.
struct ScenarioRoute {
    std::string scenario{};
    std::string label{};
    std::string primaryProfile{};
    std::optional<std::string> fallbackProfile{};
    bool enabled = false;

    friend bool operator==(const ScenarioRoute&, const ScenarioRoute&) = default;
};

// One inference provider.
struct RuntimeProvider {
    std::string id{};
    std::string label{};
    bool available = false;

    friend bool operator==(const RuntimeProvider&, const RuntimeProvider&) = default;
};

// The selected profile and provider.
struct ModelRuntimeSettings {
    std::string selectedDefaultProfileId{};
    std::string selectedRuntimeProviderId{};

    friend bool operator==(const ModelRuntimeSettings&, const ModelRuntimeSettings&) = default;
};

// Whether a profile can run with a provider, and why not.
struct ModelRuntimeStatus {
    std::string selectedProfileId{};
    std::string modelName{};
    std::string runtimeProviderId{};
    std::string modelAssetsDir{};
    bool available = false;
    std::string status{};
    std::string reason{};
    std::optional<std::uint32_t> embeddingDim{};
    std::vector<std::string> requiredFiles{};
    std::vector<std::string> missingFiles{};

    friend bool operator==(const ModelRuntimeStatus&, const ModelRuntimeStatus&) = default;
};

}  // namespace quistal::models
