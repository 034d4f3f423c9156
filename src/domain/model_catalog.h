// The built-in catalogue of embedding models, search scenarios and inference providers.
//
// Every call builds fresh lists that the caller owns; nothing here can fail and any thread may
// call it. The order of each list is the catalogue order: the order of display and of seeding.
#pragma once

#include <string>
#include <vector>

#include "domain/model_records.h"

namespace quistal::model_catalog {

// The profile and provider selected on a first start.
inline constexpr const char* kDefaultProfileId = "siglip2_base";
inline constexpr const char* kDefaultRuntimeProviderId = "cpu";

// The seven model profiles, "siglip2_base" first.
[[nodiscard]] std::vector<models::ModelProfile> model_profiles();

// The seven search scenarios.
[[nodiscard]] std::vector<models::ScenarioRoute> scenario_routes();

// The four runtime providers; only "cpu" is available.
[[nodiscard]] std::vector<models::RuntimeProvider> runtime_providers();

// "text", "image": the modalities of every profile that embeds text and images separately.
[[nodiscard]] std::vector<std::string> text_image_modalities();

}  // namespace quistal::model_catalog
