// The text search over a real data folder: ranking by stored vectors, paging, the name-match
// fallback and its literal patterns, the profile choice, filters and the failures it passes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "catalog/listings.h"
#include "commands/search_commands.h"
#include "search_fixture.h"

namespace quistal::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::ids_of;
using testing::SearchCommandTest;
namespace fs = std::filesystem;

constexpr const char* kQuery = "a photo of the cat";
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

class SearchText : public SearchCommandTest {
protected:
    std::vector<models::Asset> search(const std::string& query, std::optional<std::uint64_t> limit = std::nullopt,
                                      std::optional<std::uint64_t> offset = std::nullopt,
                                      const std::optional<models::SearchOptions>& options = std::nullopt,
                                      const models::SearchFilters& filters = {}) {
        return db::testing::expect_ok(search_text(query, filters, limit, offset, options, status_, state_));
    }

    // Every listed asset in listing order (the most recently catalogued first), as the name match
    // without a pattern answers them.
    std::vector<std::string> listing_order() {
        auto connection = db::testing::expect_ok(db::Connection::open(sqlite_path()));
        return ids_of(db::testing::expect_ok(db::load_assets_from_connection(connection, 500, 0, std::nullopt)));
    }

    // Every page of `size` from offset 0 on, each offset counting the results answered before
    // it, until a short page; fails the test when a page before the last is short.
    std::vector<std::string> paged_through(const std::string& query, std::uint64_t size) {
        std::vector<std::string> paged;
        for (std::uint64_t offset = 0;; offset += size) {
            const auto page = ids_of(search(query, size, offset));
            paged.insert(paged.end(), page.begin(), page.end());
            if (page.size() < size) return paged;
        }
    }

    static std::vector<std::string> slice(const std::vector<std::string>& ids, std::size_t first, std::size_t count) {
        first = std::min(first, ids.size());
        count = std::min(count, ids.size() - first);
        return {ids.begin() + static_cast<std::ptrdiff_t>(first), ids.begin() + static_cast<std::ptrdiff_t>(first + count)};
    }
};

TEST_F(SearchText, RanksTheStoredVectorsByCosineWithTheEmbeddedQuery) {
    install_models("siglip2_base");
    const auto ranked = store_ranked("siglip2_base", embed_text(kQuery), 8);

    const auto assets = search(kQuery);
    ASSERT_EQ(ids_of(assets), ranked.ids_by_rank);
    for (std::size_t rank = 0; rank < assets.size(); ++rank) {
        EXPECT_NEAR(assets[rank].matchScore, ranked.scores_by_rank[rank], 1e-5) << "rank " << rank;
        EXPECT_EQ(assets[rank].modelProfileId, "siglip2_base");
        if (rank > 0) {
            EXPECT_LT(assets[rank].matchScore, assets[rank - 1].matchScore);
        }
    }
    EXPECT_EQ(assets[0].path, "/photos/asset-photo-0.jpg");

    // The page runs out with the hits; a page that starts at or past the last hit is empty, not
    // the name match.
    EXPECT_EQ(ids_of(search(kQuery, 5, 6)), slice(ranked.ids_by_rank, 6, 2));
    EXPECT_THAT(search(kQuery, std::nullopt, 8), IsEmpty());
    EXPECT_THAT(search(kQuery, std::nullopt, 1000), IsEmpty());
}

TEST_F(SearchText, EverySearchSeesTheCurrentVectorsAndModelFiles) {
    // Runners and parsed shards stay loaded between searches; each search must still answer what
    // the files hold at that moment.
    install_models("siglip2_base");
    const std::vector<float> query = embed_text(kQuery);
    const auto ranked = store_ranked("siglip2_base", query, 8);
    ASSERT_EQ(ids_of(search(kQuery)), ranked.ids_by_rank);

    // Scores as high as the best, and an id that sorts before it.
    add_listed("a-newcomer", "newcomer.jpg", 1);
    store_vectors("siglip2_base", {{"a-newcomer", query}});
    const auto with_newcomer = search(kQuery);
    ASSERT_FALSE(with_newcomer.empty());
    EXPECT_EQ(with_newcomer[0].id, "a-newcomer");

    db::testing::expect_ok(store().remove_asset_ids({"a-newcomer"}));
    EXPECT_EQ(ids_of(search(kQuery)), ranked.ids_by_rank);

    // A text encoder of another dimension replaces the installed one: the next search runs it.
    remove_models("siglip2_base");
    install_models("siglip2_base", embedding_testing::kRunnerModels / "dim512" / "text_encoder.onnx");
    const auto mismatch = search_text(kQuery, {}, std::nullopt, std::nullopt, std::nullopt, status_, state_);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error(), "embedding dimension mismatch: expected 768, got 512");

    remove_models("siglip2_base");
    install_models("siglip2_base");
    EXPECT_EQ(ids_of(search(kQuery)), ranked.ids_by_rank);
}

TEST_F(SearchText, PagesThroughTheBest500Hits) {
    install_models("siglip2_base");
    const auto ranked = store_ranked("siglip2_base", embed_text(kQuery), 600);

    struct Case {
        std::optional<std::uint64_t> limit;
        std::optional<std::uint64_t> offset;
        std::size_t first_rank;
        std::size_t count;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, 60},
        {0, std::nullopt, 0, 1},
        {10000, std::nullopt, 0, 500},
        {kLargest, 0, 0, 500},
        {120, std::nullopt, 0, 120},
        {120, 120, 120, 120},
        {120, 450, 450, 50},   // hits 451 to 500
        {120, 500, 500, 0},    // paging ends at the 500th hit
        {60, 599, 599, 0},
        {60, kLargest, 0, 0},  // limit plus offset saturates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("limit " + (c.limit ? std::to_string(*c.limit) : "absent") + " offset " +
                     (c.offset ? std::to_string(*c.offset) : "absent"));
        const auto assets = search(kQuery, c.limit, c.offset);
        EXPECT_EQ(ids_of(assets), slice(ranked.ids_by_rank, c.first_rank, c.count));
    }
}

TEST_F(SearchText, PagesReachEveryListedMatchWhateverShareOfTheBestIsGone) {
    install_models("siglip2_base");
    const auto ranked = store_ranked("siglip2_base", embed_text(kQuery), 60);
    struct Case {
        const char* gone;
        bool (*is_gone)(std::size_t rank);
    };
    const Case cases[] = {
        {"none", [](std::size_t) { return false; }},
        {"every seventh", [](std::size_t rank) { return rank % 7 == 3; }},
        {"the best 15", [](std::size_t rank) { return rank < 15; }},
        {"two in three", [](std::size_t rank) { return rank % 3 != 1; }},
        {"all but the worst 3", [](std::size_t rank) { return rank < 57; }},
        {"all", [](std::size_t) { return true; }},
    };
    for (const Case& c : cases) {
        exec("UPDATE assets SET status = 'discovered'");
        std::vector<std::string> listed;
        for (std::size_t rank = 0; rank < ranked.ids_by_rank.size(); ++rank) {
            if (!c.is_gone(rank)) {
                listed.push_back(ranked.ids_by_rank[rank]);
                continue;
            }
            exec("UPDATE assets SET status = 'missing' WHERE id = ?1", {ranked.ids_by_rank[rank]});
        }
        for (const std::uint64_t size : {1U, 4U, 10U, 25U}) {
            EXPECT_EQ(paged_through(kQuery, size), listed) << c.gone << " gone, pages of " << size;
        }
        EXPECT_EQ(ids_of(search(kQuery, 10)), slice(listed, 0, 10)) << c.gone << " gone";
    }
}

TEST_F(SearchText, HitsOfAssetsNoLongerListedTakeNoPlaceOnAPage) {
    install_models("siglip2_base");
    const auto ranked = store_ranked("siglip2_base", embed_text(kQuery), 40);
    // The best hits stop being listed in every way an image can, while their vectors stay.
    add_library("library-old", "Old", "/old", "removed");
    exec("UPDATE assets SET status = 'missing' WHERE id = ?1", {ranked.ids_by_rank[0]});
    exec("UPDATE assets SET status = 'deleted' WHERE id = ?1", {ranked.ids_by_rank[1]});
    exec("UPDATE assets SET status = 'removed' WHERE id = ?1", {ranked.ids_by_rank[2]});
    exec("UPDATE asset_locations SET is_current = 0 WHERE asset_id = ?1", {ranked.ids_by_rank[3]});
    exec("UPDATE asset_locations SET library_id = 'library-old' WHERE asset_id = ?1", {ranked.ids_by_rank[5]});
    for (int rank = 10; rank < 20; ++rank) {
        exec("UPDATE assets SET status = 'missing' WHERE id = ?1", {ranked.ids_by_rank[rank]});
    }
    std::vector<std::string> listed = slice(ranked.ids_by_rank, 4, 6);
    listed.erase(listed.begin() + 1);  // rank 5
    const auto rest = slice(ranked.ids_by_rank, 20, 20);
    listed.insert(listed.end(), rest.begin(), rest.end());
    ASSERT_EQ(listed.size(), 25U);

    // A full page while matches remain.
    EXPECT_EQ(ids_of(search(kQuery, 10)), slice(listed, 0, 10));
    // Pages of a fixed size, each from the count of results answered before it, reach every
    // listed match once, in rank order; only the last page is short.
    for (const std::uint64_t size : {1U, 7U, 12U, 60U}) {
        EXPECT_EQ(paged_through(kQuery, size), listed) << "pages of " << size;
    }

    // With no stored vector listed the ranking is empty, not the name match (which would find
    // the image not embedded yet).
    exec("UPDATE assets SET status = 'missing'");
    add_listed("not-embedded", "asset-photo-new.jpg", 100);
    EXPECT_THAT(search("asset-photo", 10), IsEmpty());
}

TEST_F(SearchText, ABlankQueryListsTheMostRecentlyCataloguedFirstWithScoreZero) {
    install_models("siglip2_base");
    const auto ranked = store_ranked("siglip2_base", embed_text(kQuery), 8);
    const auto listing = listing_order();
    // The worst ranked was catalogued last (and seen first by the latest rescan).
    ASSERT_EQ(listing, std::vector<std::string>(ranked.ids_by_rank.rbegin(), ranked.ids_by_rank.rend()));

    for (const std::string& blank : {std::string(), std::string("   "), std::string("\t\n\u3000 \u00a0")}) {
        const auto assets = search(blank, 3, 2);
        EXPECT_EQ(ids_of(assets), slice(listing, 2, 3));
        for (const auto& asset : assets) EXPECT_EQ(asset.matchScore, 0.0F);
    }
    EXPECT_EQ(ids_of(search("  ")), listing);
}

TEST_F(SearchText, FallsBackToTheNameMatchWhileTheRuntimeIsNotReady) {
    // A query that both names the stored assets and ranks them.
    const std::string query = "Asset-Photo";
    install_models("siglip2_base");
    const auto ranked = store_ranked("siglip2_base", embed_text(query), 6);
    add_listed("other", "kitchen.jpg", 100);
    const std::vector<std::string> newest_first(ranked.ids_by_rank.rbegin(), ranked.ids_by_rank.rend());
    remove_models("siglip2_base");

    // No model files: the name match, whose newest asset was ranked worst.
    auto assets = search(query);
    EXPECT_EQ(ids_of(assets), newest_first);
    for (const auto& asset : assets) EXPECT_EQ(asset.matchScore, 0.0F);

    // The runner is built for every call: installed models are used at once.
    install_models("siglip2_base");
    assets = search(query);
    EXPECT_EQ(ids_of(assets), ranked.ids_by_rank);
    ASSERT_FALSE(assets.empty());
    EXPECT_NEAR(assets[0].matchScore, 1.0F, 1e-5F);

    // A profile whose files vanished is not ready any more.
    fs::remove(fs::path(status_.models_dir) / "siglip2_base" / "tokenizer.json");
    EXPECT_EQ(ids_of(search(query)), newest_first);
}

TEST_F(SearchText, AReadyRuntimeWithoutStoredVectorsAnswersTheNameMatch) {
    install_models("siglip2_base");
    add_listed("kitchen", "kitchen.jpg", 1);
    add_listed("garden", "garden.jpg", 2);

    EXPECT_THAT(ids_of(search("kitchen")), ElementsAre("kitchen"));

    // A shard of another dimension holds no hit for the query either.
    store_vectors("siglip2_base", {{"garden", std::vector<float>(512, 1.0F)}});
    EXPECT_THAT(ids_of(search("kitchen")), ElementsAre("kitchen"));
}

TEST_F(SearchText, TheNameMatchFindsTheQueryAsALiteralSubstring) {
    add_listed("percent", "50%.jpg", 1);
    add_listed("five-hundred", "500.jpg", 2);
    add_listed("underscore", "a_b.jpg", 3);
    add_listed("a-x-b", "aXb.jpg", 4);
    add_listed("backslash", "back\\slash.jpg", 5);
    add_listed("no-backslash", "backslash.jpg", 6);
    add_listed("kitchen-lower", "kitchen.jpg", 7);
    add_listed("kitchen-mixed", "Kitchen.PNG", 8);
    add_listed("ete-lower", "\u00e9t\u00e9.jpg", 9);
    add_listed("ete-upper", "\u00c9T\u00c9.jpg", 10);
    add_listed("in-terrace", "chair.jpg", 11, "/photos/Terrace");

    struct Case {
        std::string query;
        std::vector<std::string> ids;  // the most recently catalogued first
    };
    const Case cases[] = {
        {"50%", {"percent"}},
        {"a_b", {"underscore"}},
        {"back\\", {"backslash"}},
        {"KITCHEN", {"kitchen-mixed", "kitchen-lower"}},
        {"  kitchen\t", {"kitchen-mixed", "kitchen-lower"}},
        {"\u00c9T\u00c9", {"ete-lower"}},  // the catalogue folds ASCII letters only
        {"terrace/", {"in-terrace"}},      // the path counts as well as the name
        {"%", {"percent"}},
        {"_", {"underscore"}},
        {"nothing like it", {}},
    };
    for (const Case& c : cases) {
        const auto assets = search(c.query);
        EXPECT_EQ(ids_of(assets), c.ids) << c.query;
        for (const auto& asset : assets) EXPECT_EQ(asset.matchScore, 0.0F) << c.query;
    }
}

TEST_F(SearchText, TheNameMatchCountsHugeLimitsAndOffsetsAsAbsent) {
    exec("BEGIN");
    for (int i = 0; i < 70; ++i) add_listed("photo-" + std::to_string(i), "photo-" + std::to_string(i) + ".jpg", i);
    exec("COMMIT");
    const auto listing = listing_order();

    struct Case {
        std::optional<std::uint64_t> limit;
        std::optional<std::uint64_t> offset;
        std::size_t first;
        std::size_t count;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, 0, 60},
        {0, std::nullopt, 0, 1},
        {kTwoTo63, std::nullopt, 0, 60},
        {kTwoTo63 - 1, std::nullopt, 0, 70},
        {10, kTwoTo63, 0, 10},
        {10, kTwoTo63 - 1, 70, 0},
        {10, 65, 65, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids_of(search("photo", c.limit, c.offset)), slice(listing, c.first, c.count))
            << "limit " << (c.limit ? std::to_string(*c.limit) : "absent") << " offset "
            << (c.offset ? std::to_string(*c.offset) : "absent");
    }
}

TEST_F(SearchText, ChoosesTheProfileByOverrideThenEnabledRouteThenSelection) {
    install_models("siglip2_base");
    install_models("nomic_v15");
    const auto query = embed_text(kQuery);
    store_ranked("siglip2_base", query, 3, "siglip");
    store_ranked("nomic_v15", query, 3, "nomic");

    // The profile every answered asset is attributed to, after checking that the assets are
    // those stored in that profile's shard.
    const auto answered_by = [&](const std::optional<models::SearchOptions>& options) -> std::string {
        const auto assets = search(kQuery, std::nullopt, std::nullopt, options);
        if (assets.size() != 3U) return "(" + std::to_string(assets.size()) + " assets)";
        const std::string profile = assets[0].modelProfileId;
        const std::string prefix = profile == "siglip2_base" ? "siglip-" : "nomic-";
        for (const auto& asset : assets) {
            if (asset.modelProfileId != profile || !asset.id.starts_with(prefix) || asset.matchScore <= 0.0F) {
                return "(mixed answer)";
            }
        }
        return profile;
    };
    const auto options = [](std::optional<std::string> scenario, std::optional<std::string> override_id) {
        return models::SearchOptions{.scenario = std::move(scenario), .profileIdOverride = std::move(override_id),
                                     .allowCloudRerank = true};
    };

    EXPECT_EQ(answered_by(std::nullopt), "siglip2_base");
    EXPECT_EQ(answered_by(options(std::nullopt, "nomic_v15")), "nomic_v15");
    EXPECT_EQ(answered_by(options(std::nullopt, "no_such_profile")), "siglip2_base");
    EXPECT_EQ(answered_by(options("fast_indexing", std::nullopt)), "siglip2_base");  // its route is disabled
    state_.apply_route_updates({{.scenario = "fast_indexing", .primaryProfileId = "nomic_v15", .enabled = true}});
    EXPECT_EQ(answered_by(options("fast_indexing", std::nullopt)), "nomic_v15");
    EXPECT_EQ(answered_by(options("fast_indexing", "siglip2_base")), "siglip2_base");

    state_.adopt_runtime_settings("nomic_v15", "cpu");
    EXPECT_EQ(answered_by(options(std::nullopt, "no_such_profile")), "nomic_v15");
}

TEST_F(SearchText, FiltersApplyBeforeARankingIsCutAndToTheNameMatchPageAfter) {
    add_listed("sofa-png", "Sofa.png", 6);
    add_listed("oak", "oak-table.jpg", 5);
    add_listed("room", "living.jpg", 4);
    add_listed("chair-jpg", "chair.jpg", 3);
    add_listed("no-extension", "armchair", 2);
    add_listed("lamp", "lamp.PNG", 1);

    struct Case {
        models::SearchFilters filters;
        std::optional<std::uint64_t> limit;
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {{}, std::nullopt, {"sofa-png", "oak", "room", "chair-jpg", "no-extension", "lamp"}},
        {{.kinds = {"chair"}}, std::nullopt, {"sofa-png", "chair-jpg", "no-extension"}},
        {{.kinds = {"wood", "chair"}}, std::nullopt, {"sofa-png", "oak", "chair-jpg", "no-extension"}},
        // The page of three is cut first; the later chairs do not refill it.
        {{.kinds = {"chair"}}, 3, {"sofa-png"}},
        {{.tags = {"png"}}, std::nullopt, {"sofa-png", "lamp"}},  // extensions are tagged lower-cased
        {{.tags = {"discovered", "jpg"}}, std::nullopt, {"oak", "room", "chair-jpg"}},
        {{.tags = {"png", "jpg"}}, std::nullopt, {}},
        {{.tags = {"PNG"}}, std::nullopt, {}},
        {{.kinds = {"Chair"}}, std::nullopt, {}},
        {{.kinds = {"chair"}, .tags = {"jpg"}}, std::nullopt, {"chair-jpg"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ids_of(search(" ", c.limit, std::nullopt, std::nullopt, c.filters)), c.ids);
    }

    // A ranking competes only among the assets the filters keep, so its pages are full while
    // matches remain: of 12 ranked images every third is a chair and every fourth a PNG.
    install_models("siglip2_base");
    const auto query = embed_text(kQuery);
    const auto ranked = store_ranked("siglip2_base", query, 12, "ranked");
    std::vector<std::string> chairs;
    std::vector<std::string> pngs;
    for (std::size_t rank = 0; rank < ranked.ids_by_rank.size(); ++rank) {
        const std::string& id = ranked.ids_by_rank[rank];
        const std::string name = (rank % 3 == 2 ? "chair-" : "photo-") + std::to_string(rank) + (rank % 4 == 3 ? ".PNG" : ".jpg");
        exec("UPDATE assets SET file_name = ?1, extension = ?2 WHERE id = ?3", {name, name.substr(name.size() - 3), id});
        if (rank % 3 == 2) chairs.push_back(id);
        if (rank % 4 == 3) pngs.push_back(id);
    }
    struct RankedCase {
        models::SearchFilters filters;
        std::optional<std::uint64_t> limit;
        std::optional<std::uint64_t> offset;
        std::vector<std::string> ids;
    };
    const RankedCase ranked_cases[] = {
        {{.kinds = {"chair"}}, 3, std::nullopt, slice(chairs, 0, 3)},
        {{.kinds = {"chair"}}, 3, 3, slice(chairs, 3, 3)},
        {{.tags = {"png"}}, 2, 1, slice(pngs, 1, 2)},
        {{.kinds = {"room"}, .tags = {"jpg"}}, 2, std::nullopt, {ranked.ids_by_rank[0], ranked.ids_by_rank[1]}},
        {{.kinds = {"chair"}, .tags = {"png"}}, std::nullopt, std::nullopt, {ranked.ids_by_rank[11]}},
    };
    for (const RankedCase& c : ranked_cases) {
        EXPECT_EQ(ids_of(search(kQuery, c.limit, c.offset, std::nullopt, c.filters)), c.ids)
            << ::testing::PrintToString(c.filters.kinds) << ::testing::PrintToString(c.filters.tags);
    }
    // No stored vector is of a lamp: an empty ranking, not the name match that finds lamp.PNG.
    EXPECT_THAT(search("lamp", std::nullopt, std::nullopt, std::nullopt, {.kinds = {"lamp"}}), IsEmpty());
}

TEST_F(SearchText, PassesEveryFailureOnUnchanged) {
    install_models("siglip2_base");
    const auto query = embed_text(kQuery);
    store_ranked("siglip2_base", query, 3);
    const auto failure_of = [&](const std::string& text, const models::DatabaseStatus& status) {
        const auto answer = search_text(text, {}, std::nullopt, std::nullopt, std::nullopt, status, state_);
        return answer.has_value() ? std::string("(no failure)") : answer.error();
    };

    // An unreadable shard: the store's own text.
    const std::string shard_text = embedding_testing::read_text(shard_of("siglip2_base"));
    embedding_testing::write_text(shard_of("siglip2_base"), "[{\"assetId\": ");
    const auto store_failure = store().search({.modelProfileId = "siglip2_base", .modality = "image",
                                               .queryVector = query, .modelVersion = "base-patch16-224", .limit = 60});
    ASSERT_FALSE(store_failure.has_value());
    EXPECT_EQ(failure_of(kQuery, status_), store_failure.error());
    embedding_testing::write_text(shard_of("siglip2_base"), shard_text);

    // A catalogue that cannot load the hits, nor run the name match.
    exec("ALTER TABLE assets RENAME TO assets_elsewhere");
    const std::vector<db::RankedAssetHit> hits{{"asset-017", 1.0F}};
    const auto load_failure = db::load_assets_by_ranked_ids(sqlite_path(), hits, "siglip2_base");
    ASSERT_FALSE(load_failure.has_value());
    EXPECT_EQ(failure_of(kQuery, status_), load_failure.error());
    EXPECT_EQ(failure_of(" ", status_), load_failure.error());
    exec("ALTER TABLE assets_elsewhere RENAME TO assets");

    // A catalogue that cannot be opened, on either road.
    models::DatabaseStatus unopenable = status_;
    unopenable.sqlite_path = (folder_.path() / "no-folder" / "catalogue.sqlite3").string();
    const auto open_failure = db::Connection::open(unopenable.sqlite_path);
    ASSERT_FALSE(open_failure.has_value());
    EXPECT_EQ(failure_of(kQuery, unopenable), open_failure.error());
    remove_models("siglip2_base");
    EXPECT_EQ(failure_of(kQuery, unopenable), open_failure.error());

    // An encoder that fails: its text, and no fallback.
    install_models("siglip2_base", testing::kDim512Models / "text_encoder.onnx");
    EXPECT_EQ(failure_of(kQuery, status_), "embedding dimension mismatch: expected 768, got 512");
}

}  // namespace
}  // namespace quistal::commands
