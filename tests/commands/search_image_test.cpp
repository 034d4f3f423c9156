// The image search over a real data folder: reference images embedded by the real encoder,
// shards written by the vector store, the plain-listing fallback and the failures it passes on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/listings.h"
#include "commands/search_commands.h"
#include "search_fixture.h"

namespace quistal::commands {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
using testing::ids_of;
using testing::SearchCommandTest;
namespace fs = std::filesystem;

// One more than the largest signed 64-bit integer, so a limit of this size would turn negative if
// it were converted to a signed type before being held to its range.
constexpr std::uint64_t kTwoTo63 = std::uint64_t{1} << 63;

// Tests that expect an answer use search(), which unwraps what run() returns; those that check a
// failure call run() itself. Which path a search takes is set by the preparation: with no model
// installed, or no shard for the profile, it answers the plain listing, and with both it ranks
// stored vectors.
class SearchImage : public SearchCommandTest {
protected:
    embedding_testing::TempDir images_;

    fs::path solid_png(const std::string& name, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        const fs::path path = images_ / (name + ".png");
        std::vector<std::uint8_t> samples;
        for (int i = 0; i < 16; ++i) samples.insert(samples.end(), {red, green, blue});
        embedding_testing::write_png(path, 4, 4, 3, samples);
        return path;
    }

    std::expected<std::vector<models::Asset>, std::string> run(
        const fs::path& image, std::optional<std::uint64_t> limit = std::nullopt,
        const std::optional<models::SearchOptions>& options = std::nullopt, const models::SearchFilters& filters = {},
        const std::optional<models::DatabaseStatus>& status = std::nullopt) {
        return search_image(image.string(), filters, limit, options, status.value_or(status_), state_);
    }
    std::vector<models::Asset> search(const fs::path& image, std::optional<std::uint64_t> limit = std::nullopt,
                                      const std::optional<models::SearchOptions>& options = std::nullopt,
                                      const models::SearchFilters& filters = {}) {
        return db::testing::expect_ok(run(image, limit, options, filters));
    }

    std::vector<std::string> plain_listing(std::optional<std::uint64_t> limit) {
        return ids_of(db::testing::expect_ok(db::load_assets(sqlite_path(), limit, std::nullopt)));
    }
};

// Works out the expected score apart from the store, in double precision: {1, 0} against {1, 1}
// gives 1 / sqrt(1 * 2), about 0.707. Both vectors need the same length and neither may be all
// zeros, or the division yields no number.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0.0;
    double aa = 0.0;
    double bb = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double{a[i]} * b[i];
        aa += double{a[i]} * a[i];
        bb += double{b[i]} * b[i];
    }
    return dot / std::sqrt(aa * bb);
}

TEST_F(SearchImage, RanksStoredImagesByLikenessToTheReferenceImage) {
    install_models("siglip2_base");
    struct Stored {
        std::string id;
        fs::path file;
        std::vector<float> vector;
    };
    std::vector<Stored> stored = {
        {"blue", solid_png("blue", 20, 30, 230), {}},
        {"red", solid_png("red", 230, 20, 10), {}},
        {"dark-red", solid_png("dark-red", 120, 10, 5), {}},
        {"grey", solid_png("grey", 128, 128, 128), {}},
    };
    std::vector<std::pair<std::string, std::vector<float>>> vectors;
    int second = 0;
    // Each image gets a later second, so the plain listing, newest first, would begin with grey;
    // red in front can only come from the ranking.
    for (Stored& image : stored) {
        image.vector = embed_image(image.file);
        vectors.emplace_back(image.id, image.vector);
        add_listed(image.id, image.id + ".png", ++second);
    }
    store_vectors("siglip2_base", vectors);

    const auto assets = search(stored[1].file);
    ASSERT_EQ(assets.size(), 4U);
    EXPECT_EQ(assets[0].id, "red");
    EXPECT_NEAR(assets[0].matchScore, 1.0F, 1e-5F);
    // The order of the other three depends on the encoder, so it is not written down: each score
    // must equal the cosine worked out here, and scores must never rise.
    for (std::size_t i = 0; i < assets.size(); ++i) {
        const auto image = std::ranges::find(stored, assets[i].id, &Stored::id);
        ASSERT_NE(image, stored.end());
        EXPECT_NEAR(assets[i].matchScore, cosine(stored[1].vector, image->vector), 1e-5) << assets[i].id;
        EXPECT_EQ(assets[i].modelProfileId, "siglip2_base");
        if (i > 0) {
            EXPECT_LE(assets[i].matchScore, assets[i - 1].matchScore);
        }
    }

    // A reference image that is not catalogued itself works the same way.
    const fs::path outside = solid_png("outside-blue", 25, 30, 225);
    EXPECT_EQ(search(outside, 1)[0].id, "blue");
}

TEST_F(SearchImage, AnswersAtMostTheLimitHeldTo1To500) {
    install_models("siglip2_base");
    const fs::path reference = solid_png("reference", 200, 100, 50);
    // More vectors than the upper bound of 500, so that the cut shows; 389 and 1000 share no
    // factor, which keeps the 600 generated ids distinct.
    const auto ranked = store_ranked("siglip2_base", embed_image(reference), 600);

    struct Case {
        std::optional<std::uint64_t> limit;
        std::size_t count;
    };
    // An absent limit means 60, 0 is raised to 1, and both large values are lowered to 500.
    for (const Case& c : {Case{std::nullopt, 60}, Case{0, 1}, Case{7, 7}, Case{10000, 500}, Case{kTwoTo63, 500}}) {
        const auto assets = search(reference, c.limit);
        const std::vector<std::string> expected(ranked.ids_by_rank.begin(),
                                                ranked.ids_by_rank.begin() + static_cast<std::ptrdiff_t>(c.count));
        EXPECT_EQ(ids_of(assets), expected) << (c.limit ? std::to_string(*c.limit) : "absent");
    }
}

TEST_F(SearchImage, RanksOnlyListedImagesThatTheFiltersKeep) {
    install_models("siglip2_base");
    const fs::path reference = solid_png("reference", 200, 100, 50);
    const auto ranked = store_ranked("siglip2_base", embed_image(reference), 30);
    // The ten best are gone; every third of the rest is a chair.
    std::vector<std::string> listed;
    std::vector<std::string> chairs;
    // Ranks 0 to 9 lose their listing but keep their vectors. Ranks 10 to 29 stay, 20 in all, and
    // of these 12, 15, 18, 21, 24 and 27 become chairs.
    for (std::size_t rank = 0; rank < ranked.ids_by_rank.size(); ++rank) {
        const std::string& id = ranked.ids_by_rank[rank];
        if (rank < 10) {
            exec("UPDATE assets SET status = 'missing' WHERE id = ?1", {id});
            continue;
        }
        listed.push_back(id);
        if (rank % 3 == 0) {
            exec("UPDATE assets SET file_name = ?1 WHERE id = ?2", {"chair-" + std::to_string(rank) + ".jpg", id});
            chairs.push_back(id);
        }
    }
    const auto first = [](const std::vector<std::string>& ids, std::size_t count) {
        return std::vector<std::string>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(count));
    };

    // Cutting to three before dropping unlisted images would leave nothing, since the three
    // nearest vectors all belong to missing ones.
    EXPECT_EQ(ids_of(search(reference, 3)), first(listed, 3));
    EXPECT_EQ(ids_of(search(reference, 10)), first(listed, 10));
    EXPECT_EQ(ids_of(search(reference, 100)), listed);
    // The four best listed images, ranks 10 to 13, hold a single chair, so the filter must act
    // before the cut to reach ranks 12, 15, 18 and 21.
    EXPECT_EQ(ids_of(search(reference, 4, std::nullopt, {.kinds = {"chair"}})), first(chairs, 4));

    // No listed image has a vector: an empty ranking, not the plain listing.
    exec("UPDATE assets SET status = 'deleted'");
    // Added after the update and so the only listed image; the plain listing would have answered
    // it.
    add_listed("not-embedded", "new.jpg", 100);
    EXPECT_THAT(search(reference), ::testing::IsEmpty());
}

TEST_F(SearchImage, AMissingImageFailsOnlyWhenTheRuntimeIsReady) {
    add_listed("kitchen", "kitchen.jpg", 1);
    add_listed("garden", "garden.jpg", 2);
    const fs::path missing = images_ / "gone.png";

    // With no model the reference image is never opened, so its absence goes unnoticed and the
    // listing answers, latest catalogued first.
    const auto listing = run(missing);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    EXPECT_THAT(ids_of(*listing), ElementsAre("garden", "kitchen"));

    install_models("siglip2_base");
    const auto failed = run(missing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error(), StartsWith("failed to open image " + missing.string()));
}

TEST_F(SearchImage, WithoutAHitAnswersThePlainListingWithItsOwnLimits) {
    exec("BEGIN");
    // With the chair there are 71 images, more than either 60 or 65, so both cuts can be seen.
    for (int i = 0; i < 70; ++i) add_listed("photo-" + std::to_string(i), "photo-" + std::to_string(i) + ".jpg", i);
    add_listed("chair", "chair.png", 70);
    exec("COMMIT");
    const fs::path reference = solid_png("reference", 200, 100, 50);

    // Not ready, then ready without a shard: the listing either way, never a name match.
    for (const bool ready : {false, true}) {
        if (ready) install_models("siglip2_base");
        for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(65),
                                                         std::optional<std::uint64_t>(kTwoTo63)}) {
            const auto assets = search(reference, limit);
            EXPECT_EQ(ids_of(assets), plain_listing(limit));
            // The listing treats a huge limit as its default of 60, where the ranking holds it to
            // 500. An absent limit compares unequal to 65.
            EXPECT_EQ(assets.size(), limit == 65 ? 65U : 60U);
        }
        EXPECT_THAT(ids_of(search(reference, std::nullopt, std::nullopt, {.kinds = {"chair"}, .tags = {"png"}})),
                    ElementsAre("chair"));
    }
}

TEST_F(SearchImage, ChoosesTheProfileLikeTheTextSearch) {
    install_models("siglip2_base");
    install_models("nomic_v15");
    const fs::path reference = solid_png("reference", 200, 100, 50);
    const auto query = embed_image(reference);
    // Both shards are built around the same query vector, so only the id prefix tells which
    // profile answered.
    const auto siglip = store_ranked("siglip2_base", query, 2, "siglip");
    const auto nomic = store_ranked("nomic_v15", query, 2, "nomic");

    EXPECT_EQ(ids_of(search(reference, std::nullopt, models::SearchOptions{.scenario = "default_image_search"})),
              siglip.ids_by_rank);
    EXPECT_EQ(ids_of(search(reference, std::nullopt, models::SearchOptions{.profileIdOverride = "nomic_v15"})),
              nomic.ids_by_rank);
    // An unknown override falls back to the default choice instead of failing.
    EXPECT_EQ(ids_of(search(reference, std::nullopt, models::SearchOptions{.profileIdOverride = "unknown"})),
              siglip.ids_by_rank);
}

TEST_F(SearchImage, PassesEveryFailureOnUnchanged) {
    install_models("siglip2_base");
    const fs::path reference = solid_png("reference", 200, 100, 50);
    const auto query = embed_image(reference);
    store_ranked("siglip2_base", query, 3);
    // Success becomes a marker text, because calling error() on an expected that holds a value is
    // undefined; the comparison then fails readably.
    const auto failure_of = [&](const fs::path& image, const std::optional<models::DatabaseStatus>& status) {
        const auto answer = run(image, std::nullopt, std::nullopt, {}, status);
        return answer.has_value() ? std::string("(no failure)") : answer.error();
    };

    // A file that is no image: the encoder's text.
    const fs::path not_an_image = images_ / "notes.png";
    embedding_testing::write_text(not_an_image, "just text");
    // The expected text comes from the encoder itself, so the check is that the command adds
    // nothing, not how the message is worded.
    const auto encoder_failure = runner("siglip2_base")->encode_image(not_an_image.string());
    ASSERT_FALSE(encoder_failure.has_value());
    EXPECT_EQ(failure_of(not_an_image, std::nullopt), encoder_failure.error());

    // An unreadable shard: the store's own text.
    const std::string shard_text = embedding_testing::read_text(shard_of("siglip2_base"));
    embedding_testing::write_text(shard_of("siglip2_base"), "{\"records\": [");
    // Asks the store directly for the text to expect; the model version has to name the damaged
    // shard, or there would be no failure to compare.
    const auto store_failure = store().search({.modelProfileId = "siglip2_base", .modality = "image",
                                               .queryVector = query, .modelVersion = "base-patch16-224", .limit = 60});
    ASSERT_FALSE(store_failure.has_value());
    EXPECT_EQ(failure_of(reference, std::nullopt), store_failure.error());
    // Restored so that the next search gets its hits and goes on to the catalogue.
    embedding_testing::write_text(shard_of("siglip2_base"), shard_text);

    // A catalogue that cannot be opened: when loading the hits, and for the plain listing.
    models::DatabaseStatus unopenable = status_;
    unopenable.sqlite_path = (folder_.path() / "no-folder" / "catalogue.sqlite3").string();
    const auto open_failure = db::Connection::open(unopenable.sqlite_path);
    ASSERT_FALSE(open_failure.has_value());
    EXPECT_EQ(failure_of(reference, unopenable), open_failure.error());
    // Without a model the search goes straight to the listing, so the same failure now comes by
    // the other path.
    remove_models("siglip2_base");
    EXPECT_EQ(failure_of(reference, unopenable), open_failure.error());
}

}  // namespace
}  // namespace quistal::commands
