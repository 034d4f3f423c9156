/*
 * Checks the behaviour of the vector store on real files in a temporary folder: shard paths,
 * upserts, searches, removals, the listing of shard files and the writer lock. Most tests go
 * through a fixture that builds a store on one root, writes records through it and reads the shard
 * file back separately, so what is checked is the content on disk. Bad shards are made by writing
 * text straight to the path the store would use. The free functions for scoring, listing and
 * locking are also called directly.
 */
#include "embedding/vector_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "embedding/root_lock.h"
#include "vector_test_support.h"

namespace quistal::vector_store {
namespace {

using testing::make_record;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Keeps the order of the input, so comparing the result with a list checks the order of the
// records as well as their presence.
std::vector<std::string> asset_ids_of(const std::vector<VectorRecord>& records) {
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.assetId);
    return ids;
}

std::vector<std::string> asset_ids_of(const std::vector<VectorHit>& hits) {
    std::vector<std::string> ids;
    for (const auto& hit : hits) ids.push_back(hit.assetId);
    return ids;
}

// Tells a replaced file from an untouched one even when the content is equal, because a new file
// renamed into place brings its own inode. The struct starts zeroed, so a failed stat records a
// failure and gives 0.
ino_t inode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// The default version matches the fixture's default shard. Passing nullopt asks for a search over
// the version folders of the profile.
VectorSearchRequest image_query(std::vector<float> query, std::uint64_t limit = 60,
                                std::optional<std::string> version = "base-patch16-224") {
    return VectorSearchRequest{"siglip2_base", "image", std::move(query), std::move(version), limit};
}

// Gives each test its own temporary folder. The root below it is not created here, so tests can
// also see what the store does when it is absent.
class VectorStoreTest : public ::testing::Test {
protected:
    [[nodiscard]] std::filesystem::path root() const { return temp_.path() / "vectors"; }
    // Builds a new store on each call, so a test that writes and then reads does not lean on the
    // state of a single store object.
    [[nodiscard]] LocalVectorStore store() const { return LocalVectorStore(root()); }
    // Fixed to the profile siglip2_base and the modality image. Records of another profile need
    // shard_path with their own key.
    [[nodiscard]] std::filesystem::path shard(std::uint64_t dimension, const std::string& version = "base-patch16-224") const {
        return store().shard_path(ShardKey{"siglip2_base", version, "image", dimension});
    }
    // A failed load is recorded as a test failure and gives an empty list, so the caller carries
    // on without touching a missing result.
    [[nodiscard]] std::vector<VectorRecord> stored(std::uint64_t dimension,
                                                   const std::string& version = "base-patch16-224") const {
        auto loaded = load_shard(shard(dimension, version));
        EXPECT_TRUE(loaded) << loaded.error();
        return loaded ? loaded->records : std::vector<VectorRecord>{};
    }
    // The count includes replaced and repeated records, so it equals the size of the input even
    // when the shard does not grow. A failed ASSERT here leaves only this helper, and the calling
    // test goes on.
    void upsert(const std::vector<VectorRecord>& records) const {
        const auto count = store().upsert_records(records);
        ASSERT_TRUE(count) << count.error();
        ASSERT_EQ(*count, records.size());
    }

    TempFolder temp_;
};

// --- shard paths ---

struct ShardPathCase {
    ShardKey key;
    const char* relative;
};

// Letters, digits, hyphens and underscores stay, and other characters become one underscore each.
// The count is per character, not per byte: the two bytes of é and the three of the euro sign both
// give a single underscore. "../up" turns into "___up", so it cannot climb out of the root.
TEST_F(VectorStoreTest, ShardPathSanitisesEverySegment) {
    const std::vector<ShardPathCase> cases = {
        {{"siglip2_base", "base-patch16-224", "image", 768}, "siglip2_base/base-patch16-224/image-768.json"},
        {{"clip", "1.5", "image", 512}, "clip/1_5/image-512.json"},
        {{"../up", "a/b", "im age", 3}, "___up/a_b/im_age-3.json"},
        {{"caf\xC3\xA9", "v\xE2\x82\xAC", "image", 0}, "caf_/v_/image-0.json"},
    };
    for (const auto& [key, relative] : cases) {
        EXPECT_EQ(store().shard_path(key), root() / relative) << relative;
    }
    // Working out a path must not create folders.
    EXPECT_FALSE(std::filesystem::exists(root()));
}

// --- upsert ---

TEST_F(VectorStoreTest, UpsertIntoMissingTreeCreatesFoldersAndCompactFile) {
    upsert({make_record("asset-a", {1.0F, 0.0F})});

    const std::string text = read_text(root() / "siglip2_base" / "base-patch16-224" / "image-2.json");
    // Pins the exact bytes: the order of the keys, no spaces, and whole floats written with a
    // decimal point as 1.0. A change in the writer's format shows up here first.
    EXPECT_EQ(text,
              R"({"records":[{"vectorStoreId":"asset-a:siglip2_base:base-patch16-224:image","assetId":"asset-a",)"
              R"("modelProfileId":"siglip2_base","modelVersion":"base-patch16-224","modality":"image",)"
              R"("embeddingDim":2,"vector":[1.0,0.0]}]})");
    EXPECT_TRUE(testing::temporary_files_below(root()).empty());
}

TEST_F(VectorStoreTest, ReplacementKeepsPositionAndLength) {
    upsert({make_record("a", {1, 0}), make_record("b", {0, 1}), make_record("c", {1, 1})});

    auto replacement = make_record("b", {0.25F, -0.5F});
    // The vector store id is not part of what identifies a record. With asset, profile, version,
    // modality and dimension unchanged, the new record still replaces the old one, id included.
    replacement.vectorStoreId = "renamed";
    upsert({replacement});

    const auto records = stored(2);
    ASSERT_EQ(asset_ids_of(records), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(records[1], replacement);
    EXPECT_EQ(records[0], make_record("a", {1, 0}));
}

// The later record wins but takes the place of the first, so a, b, a is stored as a, b with the
// last vector of a.
TEST_F(VectorStoreTest, SecondRecordOfOneKeyInOneCallReplacesTheFirst) {
    upsert({make_record("a", {1, 0}), make_record("b", {0, 1}), make_record("a", {0.5F, 0.5F})});

    const auto records = stored(2);
    ASSERT_EQ(asset_ids_of(records), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(records[0].vector, (std::vector<float>{0.5F, 0.5F}));
}

// The dimension is part of the shard key, so a longer vector for the same asset is a new record in
// another file and replaces nothing.
TEST_F(VectorStoreTest, OtherDimensionGoesToOtherShardAndOldRecordStays) {
    upsert({make_record("a", {1, 0})});
    upsert({make_record("a", {1, 0, 0})});

    EXPECT_EQ(asset_ids_of(stored(2)), std::vector<std::string>{"a"});
    EXPECT_EQ(asset_ids_of(stored(3)), std::vector<std::string>{"a"});
}

// Both profiles become p_1 in the path and land in one file. Records are matched by their
// unsanitised ids, which is what keeps the two apart.
TEST_F(VectorStoreTest, IdsThatSanitiseAlikeShareAFileButNeverReplaceEachOther) {
    upsert({make_record("a", {1, 0}, "p.1", "v"), make_record("a", {0, 1}, "p_1", "v")});

    const auto loaded = load_shard(store().shard_path(ShardKey{"p.1", "v", "image", 2}));
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->records.size(), 2U);
    EXPECT_EQ(loaded->records[0].modelProfileId, "p.1");
    EXPECT_EQ(loaded->records[1].modelProfileId, "p_1");
}

TEST_F(VectorStoreTest, ShardsAreVisitedInKeyOrderAndEarlierOnesStayWrittenOnFailure) {
    // A folder where the dimension-3 shard should be makes that shard fail to load.
    std::filesystem::create_directories(shard(3));
    // The input is in reverse key order on purpose. Sorted, dimension 2 comes before dimension 3
    // and siglip2_base before zeta, so exactly one shard is written before the failure. An upsert
    // over several shards is therefore not undone as a whole.
    const auto result = store().upsert_records({
        make_record("z", {1, 0}, "zeta"),  // largest key: never reached
        make_record("c", {1, 0, 0}),       // fails
        make_record("b", {0, 1}),          // smallest key: written first
    });

    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("image-3.json"), std::string::npos) << result.error();
    EXPECT_EQ(asset_ids_of(stored(2)), std::vector<std::string>{"b"});
    EXPECT_FALSE(std::filesystem::exists(root() / "zeta"));
}

struct InvalidRecordCase {
    const char* name;
    VectorRecord record;
    const char* error;
};

// Validation covers the whole input before the first write, so one bad record anywhere leaves the
// shards as they were.
TEST_F(VectorStoreTest, InvalidRecordFailsWholeCallAndWritesNothing) {
    upsert({make_record("kept", {1, 0})});
    const std::string before = read_text(shard(2));

    // Blank means more than ASCII whitespace: the three bytes at the end are one Unicode space and
    // must be trimmed too.
    auto blank_asset = make_record(" \t\n\xE3\x80\x80", {1, 0});  // ends with an ideographic space
    auto blank_store_id = make_record("x", {1, 0});
    blank_store_id.vectorStoreId = "  ";
    // An empty vector is refused with the mismatch text.
    auto zero_dimension = make_record("x", {});
    auto wrong_dimension = make_record("x", {1, 0});
    wrong_dimension.embeddingDim = 3;
    // Wrong in two ways, to pin the order of the checks: the error about ids must win.
    auto blank_and_wrong = make_record("", {1, 0});
    blank_and_wrong.embeddingDim = 5;
    const std::vector<InvalidRecordCase> cases = {
        {"blank asset id", blank_asset, "vector record requires ids"},
        {"blank vector store id", blank_store_id, "vector record requires ids"},
        {"ids are checked first", blank_and_wrong, "vector record requires ids"},
        {"dimension 0", zero_dimension, "vector dimension mismatch for asset x"},
        {"dimension differs from length", wrong_dimension, "vector dimension mismatch for asset x"},
        {"NaN", make_record("x", {1, std::numeric_limits<float>::quiet_NaN()}), "vector contains non-finite values for x"},
        {"infinity", make_record("x", {-std::numeric_limits<float>::infinity(), 0}),
         "vector contains non-finite values for x"},
    };
    for (const auto& [name, bad, error] : cases) {
        // The bad record comes last, after records of this shard and of a shard not yet made.
        const auto result =
            store().upsert_records({make_record("kept", {0, 1}), make_record("new", {1, 0, 0}), bad});
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), error) << name;
        // The good record for "kept" carries a changed vector, so writing it before the bad record
        // was found would alter this text.
        EXPECT_EQ(read_text(shard(2)), before) << name;
        EXPECT_FALSE(std::filesystem::exists(shard(3))) << name;
    }
}

TEST_F(VectorStoreTest, EmptyUpsertAnswersZeroAndCreatesNothing) {
    const auto count = store().upsert_records({});
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, 0U);
    EXPECT_FALSE(std::filesystem::exists(root()));
}

// The broken shard must not be taken for an empty one, since writing over it would destroy
// whatever could still be recovered by hand.
TEST_F(VectorStoreTest, CorruptShardFailsUpsertAndStaysAsItWas) {
    write_text(shard(2), R"({"records":[)");
    const auto result = store().upsert_records({make_record("a", {1, 0})});
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(shard(2).string()), std::string::npos) << result.error();
    EXPECT_EQ(read_text(shard(2)), R"({"records":[)");
}

// --- search ---

TEST_F(VectorStoreTest, SearchWithNothingToReadAnswersEmpty) {
    const auto on_missing_root = store().search(image_query({1, 0}));
    ASSERT_TRUE(on_missing_root) << on_missing_root.error();
    EXPECT_TRUE(on_missing_root->empty());

    // Now the root exists but the profile folder does not. The next step adds the profile with
    // another version, so only the version folder is missing.
    upsert({make_record("a", {1, 0}, "other_profile")});
    const auto missing_profile = store().search(image_query({1, 0}));
    ASSERT_TRUE(missing_profile) << missing_profile.error();
    EXPECT_TRUE(missing_profile->empty());

    upsert({make_record("a", {1, 0}, "siglip2_base", "another-version")});
    const auto missing_shard = store().search(image_query({1, 0}));
    ASSERT_TRUE(missing_shard) << missing_shard.error();
    EXPECT_TRUE(missing_shard->empty());

    // An empty query answers at once, even where a shard could not be read.
    write_text(shard(2), "not json");
    const auto empty_query = store().search(image_query({}));
    ASSERT_TRUE(empty_query) << empty_query.error();
    EXPECT_TRUE(empty_query->empty());
}

// Nothing has been stored here, so the query is checked before the absence of shards could give an
// empty answer.
TEST_F(VectorStoreTest, NonFiniteQueryFails) {
    const auto result = store().search(image_query({1, std::numeric_limits<float>::infinity()}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "query vector contains non-finite values");
}

// Length must not matter: {10, 0} scores 1, and {3, 3} scores 3 / sqrt(18), about 0.707, the
// square root of 0.5. Hits at 0 and below are kept, with no cut-off by score.
TEST_F(VectorStoreTest, SearchRanksByCosineSimilarity) {
    upsert({make_record("opposite", {-2, 0}), make_record("diagonal", {3, 3}), make_record("same", {10, 0}),
            make_record("orthogonal", {0, 0.5F})});

    const auto hits = store().search(image_query({1, 0}));
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(asset_ids_of(*hits), (std::vector<std::string>{"same", "diagonal", "orthogonal", "opposite"}));
    EXPECT_FLOAT_EQ((*hits)[0].score, 1.0F);
    EXPECT_FLOAT_EQ((*hits)[1].score, std::sqrt(0.5F));
    EXPECT_EQ((*hits)[2].score, 0.0F);
    EXPECT_FLOAT_EQ((*hits)[3].score, -1.0F);
    EXPECT_EQ((*hits)[0].vectorStoreId, "same:siglip2_base:base-patch16-224:image");
}

TEST_F(VectorStoreTest, SumsRunSequentiallyInSingleFloats) {
    // In order, 1e8 + 1 rounds back to 1e8 in a float and the dot product ends at exactly 0; any
    // other order or a wider accumulator keeps the 1 and gives a small positive score.
    upsert({make_record("a", {1e8F, 1.0F, -1e8F})});
    const auto hits = store().search(image_query({1, 1, 1}));
    ASSERT_TRUE(hits) << hits.error();
    ASSERT_EQ(hits->size(), 1U);
    // Keeping the 1 would give about 1 / 2.45e8, or 4e-9, so the comparison has to be exact. A
    // score of 0 still counts as a hit.
    EXPECT_EQ((*hits)[0].score, 0.0F);
}

TEST_F(VectorStoreTest, LimitIsClampedToOneThroughAThousand) {
    std::vector<VectorRecord> records;
    for (int i = 0; i < 1100; ++i) {
        // A growing second component turns the vector away from the query, so asset-10000 is the
        // best hit. Starting at 10000 keeps the ids at five digits, so their byte order agrees
        // with their number order.
        records.push_back(make_record("asset-" + std::to_string(10000 + i), {1.0F, static_cast<float>(i) / 1100.0F}));
    }
    upsert(records);

    // A limit of 0 is raised to 1, not read as "no hits" or "no limit". Below, 5000 is cut to 1000
    // although 1100 records would match, and 7 passes unchanged.
    const auto none_asked = store().search(image_query({1, 0}, 0));
    ASSERT_TRUE(none_asked) << none_asked.error();
    EXPECT_EQ(asset_ids_of(*none_asked), std::vector<std::string>{"asset-10000"});

    const auto many_asked = store().search(image_query({1, 0}, 5000));
    ASSERT_TRUE(many_asked) << many_asked.error();
    EXPECT_EQ(many_asked->size(), 1000U);

    const auto some_asked = store().search(image_query({1, 0}, 7));
    ASSERT_TRUE(some_asked) << some_asked.error();
    EXPECT_EQ(some_asked->size(), 7U);
}

TEST_F(VectorStoreTest, EqualScoresAreOrderedByAssetIdBytes) {
    // "\xC3\xA9" (é) sorts after "z" as bytes.
    upsert({make_record("b", {1, 1}), make_record("\xC3\xA9", {1, 1}), make_record("z", {1, 1}),
            make_record("a", {1, 1}), make_record("B", {1, 1}), make_record("best", {1, 0})});

    const auto hits = store().search(image_query({1, 0}));
    ASSERT_TRUE(hits) << hits.error();
    // "B" comes before "a" because upper case has the smaller byte values, so neither locale nor
    // case folding may enter the comparison. The better score of "best" outranks the ids.
    EXPECT_EQ(asset_ids_of(*hits), (std::vector<std::string>{"best", "B", "a", "b", "z", "\xC3\xA9"}));
}

TEST_F(VectorStoreTest, RecordsThatCannotBeScoredAreSkipped) {
    // "zero" has no direction to compare, so it is dropped instead of dividing by 0. "three" goes
    // to the dimension-3 shard, which this query does not read.
    upsert({make_record("zero", {0, 0}), make_record("good", {1, 1}), make_record("three", {1, 1, 1})});
    // A hand-edited record whose dimension matches the query but whose vector does not.
    const std::string edited =
        R"({"records":[["x","short","siglip2_base","base-patch16-224","image",2,[1]],)"
        R"(["y","ok","siglip2_base","base-patch16-224","image",2,[0,1]],)"
        R"(["z","huge","siglip2_base","base-patch16-224","image",2,[3e38,3e38]]]})";
    write_text(shard(2, "edited"), edited);

    const auto hits = store().search(image_query({1, 0}));
    ASSERT_TRUE(hits) << hits.error();
    EXPECT_EQ(asset_ids_of(*hits), std::vector<std::string>{"good"});

    const auto edited_hits = store().search(image_query({1, 0}, 60, "edited"));
    ASSERT_TRUE(edited_hits) << edited_hits.error();
    // "huge" overflows its sum of squares to infinity and scores 0 / inf = 0, a finite score.
    EXPECT_EQ(asset_ids_of(*edited_hits), (std::vector<std::string>{"huge", "ok"}));

    // A query of zeros has no direction either. It gives no hits but is not an error, unlike a
    // query with an infinite value.
    const auto zero_query = store().search(image_query({0, 0}));
    ASSERT_TRUE(zero_query) << zero_query.error();
    EXPECT_TRUE(zero_query->empty());
}

TEST_F(VectorStoreTest, AnAdmittedSearchRanksOnlyTheAdmittedRecordsWithTheirOwnScores) {
    // Enough records for the scoring to run on several threads, with ties, all-zero vectors and
    // vectors of another length; a third of the assets admitted, the best of them not among the
    // best of all.
    const std::vector<VectorRecord> records = testing::mixed_records(20000, 21, "asset-");
    upsert(records);
    const std::vector<float> query = testing::query_vector(4);
    // Depends on the id alone, so it gives the same answer on whichever thread it runs and however
    // often it is asked.
    const auto admitted_id = [](std::string_view asset_id) { return std::hash<std::string_view>{}(asset_id) % 3 == 0; };

    // What the plain loop answers for the admitted records alone: the same bits, best first.
    std::vector<VectorRecord> admitted;
    std::ranges::copy_if(records, std::back_inserter(admitted),
                         [&](const VectorRecord& record) { return admitted_id(record.assetId); });
    std::vector<VectorHit> expected;
    collect_hits(admitted, query, expected);
    // The same ranking the store promises: higher score first, equal scores by asset id.
    std::ranges::stable_sort(expected, [](const VectorHit& left, const VectorHit& right) {
        if (left.score != right.score) return left.score > right.score;
        return left.assetId < right.assetId;
    });
    // Guarantees that the largest limit below can be filled and that comparing with the start of
    // the expected list stays within its bounds.
    ASSERT_GT(expected.size(), 1000U);

    const auto best_of_all = store().search(image_query(query, 50));
    ASSERT_TRUE(best_of_all) << best_of_all.error();
    // Proves that the data can tell the difference. If the best 50 were all admitted, a search
    // that ranks first and filters afterwards would pass too.
    ASSERT_FALSE(std::ranges::all_of(*best_of_all, [&](const VectorHit& hit) { return admitted_id(hit.assetId); }));

    // From the shard held in memory and streamed from the file; by version and over every version
    // folder.
    const LocalVectorStore held = store();
    // A cache of capacity 0 holds no shard, which forces the path that reads from the file. Both
    // paths must give the same hits.
    const LocalVectorStore streaming(root(), std::make_shared<ShardCache>(0));
    for (const LocalVectorStore* searcher : {&held, &streaming}) {
        for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{50}, std::uint64_t{1000}}) {
            const auto hits = searcher->search(image_query(query, limit), admitted_id);
            ASSERT_TRUE(hits) << hits.error();
            ASSERT_EQ(hits->size(), limit);
            EXPECT_TRUE(std::equal(hits->begin(), hits->end(), expected.begin())) << "limit " << limit;
        }
        const auto unversioned = searcher->search(image_query(query, 50, std::nullopt), admitted_id);
        ASSERT_TRUE(unversioned) << unversioned.error();
        EXPECT_TRUE(std::equal(unversioned->begin(), unversioned->end(), expected.begin()));

        // Refusing every asset is a successful search with an empty answer.
        const auto none = searcher->search(image_query(query), [](std::string_view) { return false; });
        ASSERT_TRUE(none) << none.error();
        EXPECT_TRUE(none->empty());
    }
    // Without an admission every record competes, as before.
    const auto everything = store().search(image_query(query, 50), AssetAdmission());
    ASSERT_TRUE(everything) << everything.error();
    // An empty admission means no filter, not "admit nothing".
    EXPECT_EQ(*everything, *best_of_all);
}

// The function adds to the list it is given and does not sort, so the earlier hit stays in front
// and "low" precedes "high". Ranking is left to the caller.
TEST(CollectHits, AppendsScorableRecordsInRecordOrder) {
    std::vector<VectorHit> hits = {VectorHit{"earlier", "earlier-id", 0.5F}};
    auto mismatched = make_record("mismatched", {1, 0});
    // The vector itself is as long as the query. The declared dimension alone is enough to have
    // the record skipped.
    mismatched.embeddingDim = 3;
    collect_hits({make_record("low", {-1, 0}), make_record("zero", {0, 0}), mismatched, make_record("short", {1}),
                  make_record("high", {1, 0})},
                 {2, 0}, hits);

    ASSERT_EQ(asset_ids_of(hits), (std::vector<std::string>{"earlier", "low", "high"}));
    // (-1 * 2) / (1 * 2) = -1, so the length of the query is divided out as well.
    EXPECT_EQ(hits[1].score, -1.0F);
    EXPECT_EQ(hits[2].score, 1.0F);
    EXPECT_EQ(hits[2].vectorStoreId, "high:siglip2_base:base-patch16-224:image");
}

TEST_F(VectorStoreTest, SearchWithoutVersionReadsEveryVersionFolderButNoLinks) {
    upsert({make_record("a", {1, 0}, "siglip2_base", "v1"), make_record("a", {1, 0.5F}, "siglip2_base", "v2"),
            make_record("b", {0, 1}, "siglip2_base", "v2"), make_record("c", {1, 0, 0}, "siglip2_base", "v2")});
    const auto profile = root() / "siglip2_base";
    write_text(profile / "stray-file.json", "not a folder, not read");
    // If links were followed, the record of v1 would be found a second time.
    std::filesystem::create_directory_symlink(profile / "v1", profile / "linked");

    const auto hits = store().search(image_query({1, 0}, 60, std::nullopt));
    ASSERT_TRUE(hits) << hits.error();
    // One asset may appear once per version: a scores 1 in v1 and about 0.89 in v2. The record c
    // is absent because its dimension puts it in another file.
    EXPECT_EQ(asset_ids_of(*hits), (std::vector<std::string>{"a", "a", "b"}));
    EXPECT_EQ((*hits)[0].vectorStoreId, "a:siglip2_base:v1:image");
}

// Valid JSON that lacks required keys fails the whole search. It is not skipped like a record that
// cannot be scored.
TEST_F(VectorStoreTest, SearchFailsOnUnreadableShard) {
    write_text(shard(2), R"({"records":[{"assetId":"a"}]})");
    const auto hits = store().search(image_query({1, 0}));
    ASSERT_FALSE(hits);
    EXPECT_NE(hits.error().find("missing key"), std::string::npos) << hits.error();
}

// --- removal ---

TEST_F(VectorStoreTest, RemovalDropsRecordsEverywhereAndKeepsOrder) {
    upsert({make_record("a", {1, 0}), make_record("b", {0, 1}), make_record("c", {1, 1}),
            make_record("b", {1, 0, 0}, "other", "x.y")});

    // An id that is not stored is no error, so callers need not check first.
    ASSERT_TRUE(store().remove_asset_ids({"b", "not-stored"}));

    EXPECT_EQ(asset_ids_of(stored(2)), (std::vector<std::string>{"a", "c"}));
    // This shard held only b. A shard left without records is deleted, while its folder stays.
    EXPECT_FALSE(std::filesystem::exists(root() / "other" / "x_y" / "image-3.json"));
    EXPECT_TRUE(std::filesystem::is_directory(root() / "other" / "x_y"));
}

TEST_F(VectorStoreTest, RemovalOfUnstoredAssetsRewritesNothing) {
    upsert({make_record("a", {1, 0})});
    const ino_t before = inode_of(shard(2));
    ASSERT_TRUE(store().remove_asset_ids({"x", "y"}));
    EXPECT_EQ(inode_of(shard(2)), before);

    // A real removal does replace the file, which the inode shows.
    upsert({make_record("b", {0, 1})});
    // Taken after the second upsert, because that call may have replaced the file as well. The
    // comparison must be with the file that the removal itself finds.
    const ino_t rewritten = inode_of(shard(2));
    ASSERT_TRUE(store().remove_asset_ids({"a"}));
    EXPECT_NE(inode_of(shard(2)), rewritten);
}

// Removal finds shards by walking the tree and not by computing paths, so a file with an unusual
// name is still covered. The other two files do not parse, so opening either would make the call
// fail.
TEST_F(VectorStoreTest, RemovalVisitsUpperCaseExtensionsAndIgnoresOtherFiles) {
    write_text(root() / "hand" / "made" / "image-2.JSON",
               R"({"records":[["a:x","a","hand","made","image",2,[1,0]],["b:x","b","hand","made","image",2,[0,1]]]})");
    write_text(root() / "notes.txt", "not json at all");
    write_text(root() / "hand" / "made" / "image-2.json.123.0.tmp", "left by a crash");

    ASSERT_TRUE(store().remove_asset_ids({"a"}));

    const auto loaded = load_shard(root() / "hand" / "made" / "image-2.JSON");
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(asset_ids_of(loaded->records), std::vector<std::string>{"b"});
}

TEST_F(VectorStoreTest, RemovalWithNothingToDoSucceeds) {
    // Would make a removal fail if it were opened, so success shows that an empty id list returns
    // before any shard is read.
    write_text(shard(2), "corrupt");
    EXPECT_TRUE(store().remove_asset_ids({}));
    // A root that does not exist holds nothing to remove, which counts as success.
    EXPECT_TRUE(LocalVectorStore(temp_.path() / "absent").remove_asset_ids({"a"}));
}

TEST_F(VectorStoreTest, RemovalStopsAtFailingShard) {
    write_text(shard(2), "corrupt");
    const auto removed = store().remove_asset_ids({"a"});
    ASSERT_FALSE(removed);
    EXPECT_NE(removed.error().find(shard(2).string()), std::string::npos) << removed.error();
}

// Taking back what an upsert wrote: only the records of the same asset and key go; the asset's
// vectors under another profile, version or dimension stay.
TEST_F(VectorStoreTest, TakingBackRecordsDropsOnlyThoseOfTheirKey) {
    upsert({make_record("a", {1, 0}), make_record("b", {0, 1}), make_record("a", {1, 0}, "siglip2_base", "old"),
            make_record("a", {1, 0, 0}), make_record("a", {1, 0}, "other")});

    // Matching ignores the vector: {0.5, 0.5} still removes the stored {1, 0}. The dimension does
    // count, so the second record reaches the shard of dimension 3 and not the first one.
    ASSERT_TRUE(store().remove_records({make_record("a", {0.5F, 0.5F}), make_record("a", {0, 0, 1}),
                                        make_record("never-stored", {1, 1})}));

    EXPECT_EQ(asset_ids_of(stored(2)), std::vector<std::string>{"b"});
    EXPECT_FALSE(std::filesystem::exists(shard(3)));  // left empty, so deleted
    EXPECT_EQ(asset_ids_of(stored(2, "old")), std::vector<std::string>{"a"});
    EXPECT_TRUE(std::filesystem::exists(store().shard_path(ShardKey{"other", "base-patch16-224", "image", 2})));
    EXPECT_TRUE(store().remove_records({}));
}

// --- shard listing ---

TEST_F(VectorStoreTest, CollectShardPathsWalksDepthFirstWithoutFollowingLinks) {
    const auto base = temp_.path() / "tree";
    write_text(base / "a.json", "");
    write_text(base / "sub" / "b.JSON", "");
    write_text(base / "sub" / "deeper" / "c.Json", "");
    write_text(base / "sub" / "d.txt", "");
    write_text(base / "e.json.tmp", "");
    // A name that is nothing but ".json" has no extension by the rules of std::filesystem, so it
    // is not listed.
    write_text(base / ".json", "");
    // The name ends in .json, so the link itself is listed, but the folder behind it is not
    // entered. The same goes for the dangling link below: listing looks at names and does not
    // check that the target can be read.
    std::filesystem::create_directory_symlink(base / "sub", base / "linked.json");
    std::filesystem::create_directory_symlink(base / "sub", base / "linked-folder");
    std::filesystem::create_symlink(base / "missing", base / "dangling.json");

    const auto paths = collect_shard_paths(base);
    ASSERT_TRUE(paths) << paths.error();
    std::vector<std::string> names;
    for (const auto& path : *paths) names.push_back(path.lexically_relative(base).string());

    // Directory iteration has no defined order, so the names are compared sorted. The unsorted
    // copy is kept for the grouping check below.
    std::vector<std::string> sorted = names;
    std::ranges::sort(sorted);
    EXPECT_EQ(sorted, (std::vector<std::string>{"a.json", "dangling.json", "linked.json", "sub/b.JSON",
                                                "sub/deeper/c.Json"}));
    // The subfolder's files come together, where the subfolder was met.
    const auto first_sub = std::ranges::find_if(names, [](const auto& n) { return n.starts_with("sub/"); });
    ASSERT_NE(first_sub, names.end());
    // Makes sure there is a second entry before it is read.
    ASSERT_LT(std::next(first_sub), names.end());
    EXPECT_TRUE(std::next(first_sub)->starts_with("sub/"));

    const auto absent = collect_shard_paths(temp_.path() / "absent");
    ASSERT_TRUE(absent) << absent.error();
    EXPECT_TRUE(absent->empty());
}

// --- the shared writer lock ---

TEST_F(VectorStoreTest, StoresOfOneRootShareOneWriterLock) {
    std::filesystem::create_directories(root());
    std::filesystem::create_directory_symlink(root(), temp_.path() / "alias");
    const auto lock = root_writer_lock(root());
    EXPECT_EQ(root_writer_lock(root() / "."), lock);
    // The folder "sub" does not exist, so the path has to be resolved without needing each part on
    // disk.
    EXPECT_EQ(root_writer_lock(root() / "sub" / ".."), lock);
    EXPECT_EQ(root_writer_lock(temp_.path() / "alias"), lock);
    // A different folder gets a lock of its own even before it exists, so writers of unrelated
    // roots do not wait for each other.
    EXPECT_NE(root_writer_lock(temp_.path() / "other"), lock);
}

}  // namespace
}  // namespace quistal::vector_store
