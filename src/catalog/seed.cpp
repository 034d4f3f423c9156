/*
 * Copies the compiled-in model catalogue into the database by upserts, then fills in the default
 * selections. The order follows the foreign keys: a provider is written before the profile that
 * names it, and routes come after the profiles. Nothing is deleted, so a profile or route dropped
 * from the compiled-in catalogue keeps its old row.
 */
#include "catalog/seed.h"

#include <algorithm>
#include <optional>

#include "catalog/settings.h"
#include "domain/model_catalog.h"
#include "platform/json/json_writer.h"

namespace quistal::db {
namespace {

// `status` and `config_json` are set on insert only; later runs refresh the type and name and
// leave those two as stored.
constexpr const char* kUpsertProvider =
    "INSERT INTO model_providers "
    "(id, provider_type, display_name, status, config_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, 'available', '{}', datetime('now'), datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET provider_type = excluded.provider_type, "
    "display_name = excluded.display_name, updated_at = datetime('now')";

// The conflict part leaves out `is_downloaded`, `is_builtin` and `config_json`: a profile marked
// as downloaded stays so across starts, while `status` goes back to the catalogue's value.
constexpr const char* kUpsertProfile =
    "INSERT INTO model_profiles "
    "(id, provider_id, display_name, model_name, model_version, embedding_dim, modalities, "
    "license_summary, is_downloaded, is_builtin, status, config_json, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, 1, ?9, '{}', datetime('now'), datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET provider_id = excluded.provider_id, "
    "display_name = excluded.display_name, model_name = excluded.model_name, "
    "model_version = excluded.model_version, embedding_dim = excluded.embedding_dim, "
    "modalities = excluded.modalities, license_summary = excluded.license_summary, "
    "status = excluded.status, updated_at = datetime('now')";

// Unlike `config_json`, `enabled` is overwritten, so a route switched on or off in the table
// returns to the compiled-in choice at the next seeding.
constexpr const char* kUpsertRoute =
    "INSERT INTO model_routes "
    "(scenario, primary_profile_id, fallback_profile_id, enabled, config_json, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, '{}', datetime('now')) "
    "ON CONFLICT(scenario) DO UPDATE SET primary_profile_id = excluded.primary_profile_id, "
    "fallback_profile_id = excluded.fallback_profile_id, enabled = excluded.enabled, "
    "updated_at = datetime('now')";

std::string modalities_json(const std::vector<std::string>& modalities) {
  std::string out;
  json::Writer writer(out);
  writer.string_list(modalities);
  return out;
}

}  // namespace

// Types are matched exactly, case included; the views answered point at string literals, so they
// stay valid after the call.
std::string_view provider_display_name(std::string_view provider_type) {
  if (provider_type == "cloud_api") return "Cloud API";
  if (provider_type == "local_onnx") return "Local ONNX";
  if (provider_type == "local_torch") return "Local Torch";
  if (provider_type == "local_onnx_or_local_torch_spike") return "Local ONNX / Torch Spike";
  return "Model Provider";
}

std::expected<void, std::string> seed_model_catalog(Connection& connection) {
  const auto profiles = model_catalog::model_profiles();
  for (const auto& profile : profiles) {
    // The provider type doubles as the provider's id, so two profiles of one type write the same
    // row twice.
    auto provider = connection.execute(
        kUpsertProvider,
        {profile.providerType, profile.providerType, provider_display_name(profile.providerType)});
    if (!provider) return std::unexpected(provider.error());

    // Stays empty for a profile without a dimension, which the nullable `embedding_dim` column
    // allows.
    std::optional<std::int64_t> dimension;
    if (profile.embeddingDim) dimension = static_cast<std::int64_t>(*profile.embeddingDim);
    auto stored = connection.execute(
        kUpsertProfile,
        {profile.id, profile.providerType, profile.displayName, profile.modelName,
         profile.modelVersion, dimension, modalities_json(profile.modalities),
         profile.licenseSummary, profile.status});
    if (!stored) return std::unexpected(stored.error());
  }

  const auto is_builtin_profile = [&](const std::string& id) {
    return std::ranges::any_of(profiles, [&](const auto& profile) { return profile.id == id; });
  };
  for (const auto& route : model_catalog::scenario_routes()) {
    // Routes naming profiles outside the catalogue (the cloud rerank placeholder) would break
    // the table's references; they stay out of it.
    if (!is_builtin_profile(route.primaryProfile)) continue;
    // A route without a fallback passes, but a fallback outside the catalogue drops the whole
    // route, not just the fallback.
    if (route.fallbackProfile && !is_builtin_profile(*route.fallbackProfile)) continue;
    auto stored = connection.execute(
        kUpsertRoute,
        {route.scenario, route.primaryProfile, route.fallbackProfile, route.enabled ? 1 : 0});
    if (!stored) return std::unexpected(stored.error());
  }

  if (auto seeded = insert_setting_if_missing(connection, kSelectedDefaultProfileIdKey,
                                              model_catalog::kDefaultProfileId);
      !seeded) {
    return seeded;
  }
  return insert_setting_if_missing(connection, kSelectedRuntimeProviderIdKey,
                                   model_catalog::kDefaultRuntimeProviderId);
}

}  // namespace quistal::db
