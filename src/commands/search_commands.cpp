#include "commands/search_commands.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "catalog/ids.h"
#include "catalog/listings.h"
#include "catalog/sqlite.h"
#include "embedding/model_runner.h"
#include "embedding/runner_cache.h"
#include "embedding/vector_store.h"

namespace quistal::commands {
namespace {

using AssetList = std::expected<std::vector<models::Asset>, std::string>;

// Searches rank the stored image vectors, whatever the query's own modality.
constexpr const char* kRankedModality = "image";

std::uint64_t held_to_page(std::uint64_t count) {
    return std::clamp<std::uint64_t>(count, 1, kMaxSearchResults);
}

// The catalogue binds counts as signed 64-bit integers; the name match treats a count beyond
// that range as not given rather than as a huge page or offset.
std::optional<std::uint64_t> within_int64(std::optional<std::uint64_t> count) {
    if (count && *count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return count;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

state::SearchProfileChoice choose_profile(state::AppState& state, const std::optional<models::SearchOptions>& options) {
    if (!options) return state.resolve_search_profile(std::nullopt, std::nullopt);
    return state.resolve_search_profile(options->scenario, options->profileIdOverride);
}

// The chosen profile with a runner that can embed.
struct SemanticRoad {
    models::ModelProfile profile;
    std::shared_ptr<const model_runner::EmbeddingModelRunner> runner;
};

// None when the profile is not among the copied ones or its runtime is not ready, whatever the
// reason: the caller then falls back instead of failing.
std::optional<SemanticRoad> open_semantic_road(const state::SearchProfileChoice& choice, const std::string& models_dir) {
    const auto profile = std::ranges::find(choice.model_profiles, choice.profile_id, &models::ModelProfile::id);
    if (profile == choice.model_profiles.end()) return std::nullopt;
    model_runner::SharedRunner built = model_runner::RunnerCache::process_wide().runner_for(
        choice.model_profiles, choice.profile_id, choice.runtime_provider_id, models_dir);
    if (!built.status.available) return std::nullopt;
    return SemanticRoad{*profile, std::move(built.runner)};
}

std::expected<std::vector<vector_store::VectorHit>, std::string> rank_vectors(
    const models::DatabaseStatus& database_status, const models::ModelProfile& profile,
    std::vector<float> query_vector, std::uint64_t limit) {
    const vector_store::VectorSearchRequest request{
        .modelProfileId = profile.id,
        .modality = kRankedModality,
        .queryVector = std::move(query_vector),
        .modelVersion = profile.modelVersion,
        .limit = limit,
    };
    return vector_store::LocalVectorStore(database_status.vector_store_dir).search(request);
}

AssetList load_ranked(const std::string& sqlite_path, std::span<const vector_store::VectorHit> hits,
                      const std::string& profile_id) {
    std::vector<db::RankedAssetHit> ranked;
    ranked.reserve(hits.size());
    for (const vector_store::VectorHit& hit : hits) ranked.push_back({hit.assetId, hit.score});
    return db::load_assets_by_ranked_ids(sqlite_path, ranked, profile_id);
}

// Assets whose lower-cased file name or path contains the lower-cased query as a literal
// substring ("%", "_" and "\" match themselves), most recently seen first, score 0. An empty
// query lists without a pattern.
AssetList name_match(const std::string& sqlite_path, std::string_view trimmed_query,
                     std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset) {
    auto connection = db::Connection::open(sqlite_path);
    if (!connection) return std::unexpected(connection.error());
    // The catalogue side of the match folds ASCII letters only (SQLite's lower() and LIKE), so
    // a query "ÉTÉ" finds "été.jpg" but not "ÉTÉ.jpg".
    const std::string lowered = db::unicode_lower(trimmed_query);
    std::optional<std::string> pattern;
    if (!lowered.empty()) pattern = db::literal_substring_pattern(lowered);
    return db::load_assets_from_connection(*connection, held_to_page(within_int64(limit).value_or(kDefaultSearchLimit)),
                                           within_int64(offset).value_or(0), pattern);
}

AssetList unfiltered_text_results(const std::string& query, std::optional<std::uint64_t> limit,
                                  std::optional<std::uint64_t> offset, const state::SearchProfileChoice& choice,
                                  const models::DatabaseStatus& database_status) {
    const std::string_view trimmed = db::trim_unicode_whitespace(query);
    const auto fall_back = [&] { return name_match(database_status.sqlite_path, trimmed, limit, offset); };
    if (trimmed.empty()) return fall_back();
    std::optional<SemanticRoad> road = open_semantic_road(choice, database_status.models_dir);
    if (!road) return fall_back();

    // The query is embedded as sent; only the blank test above looks at it trimmed.
    auto embedded = road->runner->encode_text(query);
    if (!embedded) return std::unexpected(std::move(embedded.error()));

    const std::uint64_t page = held_to_page(limit.value_or(kDefaultSearchLimit));
    const std::uint64_t skipped = offset.value_or(0);
    // Only as many hits as this page needs, so paging ends at the 500th hit.
    const std::uint64_t wanted = held_to_page(saturating_add(page, skipped));
    auto hits = rank_vectors(database_status, road->profile, std::move(embedded->vector), wanted);
    if (!hits) return std::unexpected(std::move(hits.error()));
    if (hits->empty()) return fall_back();

    // A page that starts beyond the last hit is empty: falling back here would mix name matches
    // into the pages of a ranking.
    const std::span<const vector_store::VectorHit> all(*hits);
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(skipped, all.size()));
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(page, all.size() - first));
    return load_ranked(database_status.sqlite_path, all.subspan(first, count), road->profile.id);
}

AssetList unfiltered_image_results(const std::string& image_path, std::optional<std::uint64_t> limit,
                                   const state::SearchProfileChoice& choice,
                                   const models::DatabaseStatus& database_status) {
    const auto fall_back = [&] { return db::load_assets(database_status.sqlite_path, limit, std::nullopt); };
    std::optional<SemanticRoad> road = open_semantic_road(choice, database_status.models_dir);
    if (!road) return fall_back();

    auto embedded = road->runner->encode_image(image_path);
    if (!embedded) return std::unexpected(std::move(embedded.error()));

    auto hits = rank_vectors(database_status, road->profile, std::move(embedded->vector),
                             held_to_page(limit.value_or(kDefaultSearchLimit)));
    if (!hits) return std::unexpected(std::move(hits.error()));
    if (hits->empty()) return fall_back();
    return load_ranked(database_status.sqlite_path, *hits, road->profile.id);
}

// Keeps, in order, the assets of one of the given kinds that carry every given tag; an empty
// list of either keeps everything. Exact, case-sensitive comparisons.
void apply_filters(std::vector<models::Asset>& assets, const models::SearchFilters& filters) {
    const auto contains = [](const std::vector<std::string>& list, const std::string& value) {
        return std::ranges::find(list, value) != list.end();
    };
    if (!filters.kinds.empty()) {
        std::erase_if(assets, [&](const models::Asset& asset) { return !contains(filters.kinds, asset.kind); });
    }
    if (!filters.tags.empty()) {
        std::erase_if(assets, [&](const models::Asset& asset) {
            return !std::ranges::all_of(filters.tags, [&](const std::string& tag) { return contains(asset.tags, tag); });
        });
    }
}

AssetList filtered(AssetList assets, const models::SearchFilters& filters) {
    if (assets) apply_filters(*assets, filters);
    return assets;
}

}  // namespace

std::expected<std::vector<models::Asset>, std::string> search_text(
    const std::string& query, const models::SearchFilters& filters, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> offset, const std::optional<models::SearchOptions>& options,
    const models::DatabaseStatus& database_status, state::AppState& state) {
    const state::SearchProfileChoice choice = choose_profile(state, options);
    return filtered(unfiltered_text_results(query, limit, offset, choice, database_status), filters);
}

std::expected<std::vector<models::Asset>, std::string> search_image(
    const std::string& image_path, const models::SearchFilters& filters, std::optional<std::uint64_t> limit,
    const std::optional<models::SearchOptions>& options, const models::DatabaseStatus& database_status,
    state::AppState& state) {
    const state::SearchProfileChoice choice = choose_profile(state, options);
    return filtered(unfiltered_image_results(image_path, limit, choice, database_status), filters);
}

}  // namespace quistal::commands
