#include "commands/search_commands.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <unordered_set>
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
std::optional<SemanticRoad> open_semantic_road(const state::SearchProfileChoice& choice,
                                               const model_runner::SharedRunner* runner) {
    const auto profile = std::ranges::find(choice.model_profiles, choice.profile_id, &models::ModelProfile::id);
    if (profile == choice.model_profiles.end() || runner == nullptr || !runner->status.available) return std::nullopt;
    return SemanticRoad{*profile, runner->runner};
}

// Whether an asset of the given kind and tags is kept by the filters: one of the given kinds when
// kinds are given, every given tag when tags are given. Exact, case-sensitive comparisons. The
// kind and the tags are asked for only when the filters look at them.
template <typename KindOf, typename TagsOf>
bool kept_by(const models::SearchFilters& filters, KindOf kind_of, TagsOf tags_of) {
    const auto contains = [](const std::vector<std::string>& list, const std::string& value) {
        return std::ranges::find(list, value) != list.end();
    };
    if (!filters.kinds.empty() && !contains(filters.kinds, kind_of())) return false;
    if (filters.tags.empty()) return true;
    const auto& tags = tags_of();
    return std::ranges::all_of(filters.tags, [&](const std::string& tag) { return contains(tags, tag); });
}

// The assets a ranking may answer: those the catalogue lists now and the filters keep. Ranking
// only these fills every page up to its limit while matches remain, however many stored vectors
// belong to images that are gone or filtered out.
class AnswerableAssets {
public:
    static std::expected<AnswerableAssets, std::string> load(const std::string& sqlite_path,
                                                             const models::SearchFilters& filters) {
        auto listed = db::load_listed_assets(sqlite_path);
        if (!listed) return std::unexpected(std::move(listed.error()));
        AnswerableAssets answerable;
        answerable.ids_.reserve(listed->size());
        for (db::ListedAsset& asset : *listed) {
            const bool kept = kept_by(
                filters, [&] { return db::kind_from_file_name(asset.file_name); },
                [&] { return db::asset_tags(asset.extension); });
            if (kept) answerable.ids_.insert(std::move(asset.id));
        }
        return answerable;
    }

    // For the store's scoring threads: only reads the set.
    [[nodiscard]] vector_store::AssetAdmission admission() const {
        return [this](std::string_view asset_id) { return ids_.contains(asset_id); };
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> ids_;
};

AssetList load_ranked(const std::string& sqlite_path, std::span<const vector_store::VectorHit> hits,
                      const std::string& profile_id) {
    std::vector<db::RankedAssetHit> ranked;
    ranked.reserve(hits.size());
    for (const vector_store::VectorHit& hit : hits) ranked.push_back({hit.assetId, hit.score});
    return db::load_assets_by_ranked_ids(sqlite_path, ranked, profile_id);
}

// Keeps, in order, the assets the filters keep.
AssetList filtered(AssetList assets, const models::SearchFilters& filters) {
    if (assets) {
        std::erase_if(*assets, [&](const models::Asset& asset) {
            return !kept_by(
                filters, [&]() -> const std::string& { return asset.kind; },
                [&]() -> const std::vector<std::string>& { return asset.tags; });
        });
    }
    return assets;
}

// The items [skipped, skipped + page) of the first `wanted` of `ranked`. A page that starts
// beyond the last item is empty: falling back there would mix other assets into the pages of a
// ranking.
template <typename T>
std::vector<T> page_of(std::vector<T> ranked, std::uint64_t skipped, std::uint64_t page, std::uint64_t wanted) {
    const std::size_t usable = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, ranked.size()));
    const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(skipped, usable));
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(page, usable - first));
    ranked.erase(ranked.begin() + static_cast<std::ptrdiff_t>(first + count), ranked.end());
    ranked.erase(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(first));
    return ranked;
}

// The page [skipped, skipped + page) of the best `wanted` answerable assets by likeness to the
// query, loaded. None only when the store holds no vector of the profile that can be scored at
// all, so that the caller falls back; answerable assets missing from the store make an empty
// ranking, not a fallback.
std::expected<std::optional<std::vector<models::Asset>>, std::string> ranked_page(
    const models::DatabaseStatus& database_status, const models::ModelProfile& profile,
    std::vector<float> query_vector, std::uint64_t skipped, std::uint64_t page, std::uint64_t wanted,
    const models::SearchFilters& filters) {
    const vector_store::LocalVectorStore store(database_status.vector_store_dir);
    // Usually few of the best hits are gone or filtered out: then the best hits of all, twice as
    // many as wanted, hold the best `wanted` answerable ones, found by loading them in rank order
    // (as cheap as the page itself), without loading the whole listing.
    const std::uint64_t wide = std::min(kMaxSearchResults, 2 * wanted);
    vector_store::VectorSearchRequest request{
        .modelProfileId = profile.id,
        .modality = kRankedModality,
        .queryVector = std::move(query_vector),
        .modelVersion = profile.modelVersion,
        .limit = wide,
    };
    auto best = store.search(request);
    if (!best) return std::unexpected(std::move(best.error()));
    if (best->empty()) return std::nullopt;
    auto answered = filtered(load_ranked(database_status.sqlite_path, *best, profile.id), filters);
    if (!answered) return std::unexpected(std::move(answered.error()));
    // Fewer hits than asked for are every hit there is.
    if (answered->size() >= wanted || best->size() < wide) return page_of(std::move(*answered), skipped, page, wanted);

    // Too many of the best are gone or filtered out: rank the answerable assets alone.
    auto answerable = AnswerableAssets::load(database_status.sqlite_path, filters);
    if (!answerable) return std::unexpected(std::move(answerable.error()));
    request.limit = wanted;
    auto hits = store.search(request, answerable->admission());
    if (!hits) return std::unexpected(std::move(hits.error()));
    return load_ranked(database_status.sqlite_path, page_of(std::move(*hits), skipped, page, wanted), profile.id);
}

// Assets whose lower-cased file name or path contains the lower-cased query as a literal
// substring ("%", "_" and "\" match themselves), the most recently catalogued first, score 0. An
// empty query lists without a pattern.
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

AssetList text_results(const std::string& query, const models::SearchFilters& filters,
                       std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset,
                       const state::SearchProfileChoice& choice, const models::DatabaseStatus& database_status,
                       const model_runner::SharedRunner* runner) {
    const std::string_view trimmed = db::trim_unicode_whitespace(query);
    // The name match filters the page it cut.
    const auto fall_back = [&] {
        return filtered(name_match(database_status.sqlite_path, trimmed, limit, offset), filters);
    };
    if (trimmed.empty()) return fall_back();
    std::optional<SemanticRoad> road = open_semantic_road(choice, runner);
    if (!road) return fall_back();

    // The query is embedded as sent; only the blank test above looks at it trimmed.
    auto embedded = road->runner->encode_text(query);
    if (!embedded) return std::unexpected(std::move(embedded.error()));

    const std::uint64_t page = held_to_page(limit.value_or(kDefaultSearchLimit));
    const std::uint64_t skipped = offset.value_or(0);
    // Only as many hits as this page needs, so paging ends at the 500th answerable hit.
    const std::uint64_t wanted = held_to_page(saturating_add(page, skipped));
    auto ranked = ranked_page(database_status, road->profile, std::move(embedded->vector), skipped, page, wanted,
                              filters);
    if (!ranked) return std::unexpected(std::move(ranked.error()));
    if (!*ranked) return fall_back();
    return std::move(**ranked);
}

AssetList image_results(const std::string& image_path, const models::SearchFilters& filters,
                        std::optional<std::uint64_t> limit, const state::SearchProfileChoice& choice,
                        const models::DatabaseStatus& database_status, const model_runner::SharedRunner* runner) {
    // The plain listing filters the page it cut.
    const auto fall_back = [&] {
        return filtered(db::load_assets(database_status.sqlite_path, limit, std::nullopt), filters);
    };
    std::optional<SemanticRoad> road = open_semantic_road(choice, runner);
    if (!road) return fall_back();

    auto embedded = road->runner->encode_image(image_path);
    if (!embedded) return std::unexpected(std::move(embedded.error()));

    const std::uint64_t page = held_to_page(limit.value_or(kDefaultSearchLimit));
    auto ranked = ranked_page(database_status, road->profile, std::move(embedded->vector), 0, page, page, filters);
    if (!ranked) return std::unexpected(std::move(ranked.error()));
    if (!*ranked) return fall_back();
    return std::move(**ranked);
}

}  // namespace

PlannedSearch plan_text_search(std::string query, models::SearchFilters filters, std::optional<std::uint64_t> limit,
                               std::optional<std::uint64_t> offset,
                               const std::optional<models::SearchOptions>& options,
                               models::DatabaseStatus database_status, state::AppState& state) {
    return PlannedSearch{PlannedSearch::Kind::text, std::move(query), std::move(filters), limit, offset,
                         std::move(database_status), choose_profile(state, options)};
}

PlannedSearch plan_image_search(std::string image_path, models::SearchFilters filters,
                                std::optional<std::uint64_t> limit, const std::optional<models::SearchOptions>& options,
                                models::DatabaseStatus database_status, state::AppState& state) {
    return PlannedSearch{PlannedSearch::Kind::image, std::move(image_path), std::move(filters), limit, std::nullopt,
                         std::move(database_status), choose_profile(state, options)};
}

std::optional<model_runner::RunnerRequest> wanted_runner(const PlannedSearch& search) {
    // A blank text query is answered by the name match without a runner.
    if (search.kind == PlannedSearch::Kind::text && db::trim_unicode_whitespace(search.query).empty()) {
        return std::nullopt;
    }
    const state::SearchProfileChoice& choice = search.choice;
    if (std::ranges::find(choice.model_profiles, choice.profile_id, &models::ModelProfile::id) ==
        choice.model_profiles.end()) {
        return std::nullopt;
    }
    return model_runner::RunnerRequest{choice.model_profiles, choice.profile_id, choice.runtime_provider_id,
                                       search.database_status.models_dir};
}

std::expected<std::vector<models::Asset>, std::string> run_search(const PlannedSearch& search,
                                                                  const model_runner::SharedRunner* runner) {
    if (search.kind == PlannedSearch::Kind::image) {
        return image_results(search.query, search.filters, search.limit, search.choice, search.database_status, runner);
    }
    return text_results(search.query, search.filters, search.limit, search.offset, search.choice,
                        search.database_status, runner);
}

std::expected<std::vector<models::Asset>, std::string> run_search_here(const PlannedSearch& search,
                                                                       model_runner::RunnerCache& cache) {
    const std::optional<model_runner::RunnerRequest> wanted = wanted_runner(search);
    if (!wanted) return run_search(search, nullptr);
    const model_runner::SharedRunner runner = cache.runner_for(*wanted);
    return run_search(search, &runner);
}

std::expected<std::vector<models::Asset>, std::string> search_text(
    const std::string& query, const models::SearchFilters& filters, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> offset, const std::optional<models::SearchOptions>& options,
    const models::DatabaseStatus& database_status, state::AppState& state) {
    return run_search_here(plan_text_search(query, filters, limit, offset, options, database_status, state),
                           model_runner::RunnerCache::process_wide());
}

std::expected<std::vector<models::Asset>, std::string> search_image(
    const std::string& image_path, const models::SearchFilters& filters, std::optional<std::uint64_t> limit,
    const std::optional<models::SearchOptions>& options, const models::DatabaseStatus& database_status,
    state::AppState& state) {
    return run_search_here(plan_image_search(image_path, filters, limit, options, database_status, state),
                           model_runner::RunnerCache::process_wide());
}

}  // namespace quistal::commands
