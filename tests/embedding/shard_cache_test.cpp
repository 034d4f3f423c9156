// Shards held in memory between calls: every search must answer exactly what a store that reads
// the file afresh answers (a store whose cache holds nothing), after this store's own upserts
// and removals and after another writer replaced the file; and the cache keeps to its budget.
#include "embedding/shard_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "embedding/vector_store.h"
#include "vector_test_support.h"

namespace quistal::vector_store {
namespace {

using testing::make_record;
using testing::mixed_records;
using testing::query_vector;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

constexpr std::size_t kDimension = testing::kMixedDimension;
constexpr const char* kVersion = "base-patch16-224";

VectorSearchRequest request(std::vector<float> query, std::optional<std::string> version = kVersion) {
    return VectorSearchRequest{"siglip2_base", "image", std::move(query), std::move(version), kMaxSearchHits};
}

class ShardCacheTest : public ::testing::Test {
protected:
    [[nodiscard]] std::filesystem::path root() const { return temp_.path() / "vectors"; }
    [[nodiscard]] std::filesystem::path shard(const std::string& version = kVersion) const {
        return LocalVectorStore(root()).shard_path(ShardKey{"siglip2_base", version, "image", kDimension});
    }

    // What a store that holds nothing in memory answers, next to what the caching store answers.
    void expect_same_as_fresh_load(const LocalVectorStore& cached, std::optional<std::string> version = kVersion) {
        const LocalVectorStore fresh(root(), std::make_shared<ShardCache>(0));
        for (const std::uint32_t seed : {1U, 2U, 3U}) {
            const auto expected = fresh.search(request(query_vector(seed), version));
            const auto actual = cached.search(request(query_vector(seed), version));
            ASSERT_TRUE(expected) << expected.error();
            ASSERT_TRUE(actual) << actual.error();
            ASSERT_FALSE(expected->empty());
            EXPECT_EQ(*actual, *expected) << "query " << seed;
        }
    }

    TempFolder temp_;
};

TEST_F(ShardCacheTest, SearchesAfterUpsertsRemovalsAndForeignWritesAnswerWhatAFreshLoadWould) {
    const auto cache = std::make_shared<ShardCache>(std::size_t{64} << 20);
    const LocalVectorStore store(root(), cache);
    ASSERT_TRUE(write_shard(shard(), VectorShard{mixed_records(9000, 7, "a")}));

    expect_same_as_fresh_load(store);
    EXPECT_GT(cache->held_bytes(), 0U) << "the first search keeps the shard";

    // This store's own upsert: replacements in place and new records at the end.
    std::vector<VectorRecord> batch = mixed_records(32, 8, "b");
    batch[0] = make_record("a1-1", query_vector(1));
    batch[1] = make_record("a2-2", std::vector<float>(kDimension, 0.5F));
    ASSERT_TRUE(store.upsert_records(batch));
    expect_same_as_fresh_load(store);

    ASSERT_TRUE(store.remove_asset_ids({"a1-1", "b3-3", "a4-4", "missing"}));
    expect_same_as_fresh_load(store);

    // Another writer replaces the file by rename, and then rewrites it in place.
    ASSERT_TRUE(write_shard(shard(), VectorShard{mixed_records(9000, 9, "c")}));
    expect_same_as_fresh_load(store);
    std::string text = read_text(shard());
    text.replace(text.find("\"c1-1\""), 6, "\"d1-1\"");
    text.replace(text.find("\"vector\":[") + 10, 3, "0.9");
    write_text(shard(), text.substr(0, text.size() - 2) + ",{\"vectorStoreId\":\"x\",\"assetId\":\"x\",\"modelProfileId\":"
                                                          "\"siglip2_base\",\"modelVersion\":\"v\",\"modality\":\"image\","
                                                          "\"embeddingDim\":16,\"vector\":[1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]}]}");
    expect_same_as_fresh_load(store);

    // The shard deleted: nothing to find, and a new file starts from nothing.
    std::filesystem::remove(shard());
    const auto none = store.search(request(query_vector(1)));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(store.upsert_records({make_record("only", query_vector(1))}));
    const auto only = store.search(request(query_vector(1)));
    ASSERT_TRUE(only);
    ASSERT_EQ(only->size(), 1U);
    EXPECT_EQ((*only)[0].assetId, "only");
}

TEST_F(ShardCacheTest, UpsertStartsFromTheHeldShardWithoutParsingTheFileAgain) {
    const LocalVectorStore store(root(), std::make_shared<ShardCache>(std::size_t{64} << 20));
    ASSERT_TRUE(store.upsert_records({make_record("a", {1, 0}), make_record("b", {0, 1})}));
    const std::filesystem::path path =
        store.shard_path(ShardKey{"siglip2_base", kVersion, "image", 2});
    const std::string written = read_text(path);

    // Garble the file in place while keeping its size and modification time: only a store that
    // parses the file again notices.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string garbled = written;
    garbled[0] = '#';
    write_text(path, garbled);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

    const auto upserted = store.upsert_records({make_record("c", {1, 1})});
    ASSERT_TRUE(upserted) << upserted.error();
    const auto fresh = load_shard(path);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_EQ(fresh->records, (std::vector<VectorRecord>{make_record("a", {1, 0}), make_record("b", {0, 1}),
                                                         make_record("c", {1, 1})}));
}

TEST_F(ShardCacheTest, HeldShardsStayWithinTheBudgetAndLargerOnesAreStreamed) {
    for (const char* version : {"v1", "v2", "v3"}) {
        ASSERT_TRUE(write_shard(shard(version), VectorShard{mixed_records(300, 11, version)}));
    }
    PackedShard one;
    for (const VectorRecord& record : mixed_records(300, 11, "v1")) one.append(record);
    const std::size_t shard_bytes = one.memory_bytes();

    struct Case {
        std::size_t budget;
        std::size_t most_held;
    };
    // Room for two shards of three, for one, and for none (each search then streams every file).
    for (const Case& c : {Case{shard_bytes * 5 / 2, 2}, Case{shard_bytes * 3 / 2, 1}, Case{shard_bytes / 2, 0}}) {
        const auto cache = std::make_shared<ShardCache>(c.budget);
        const LocalVectorStore store(root(), cache);
        for (int round = 0; round < 2; ++round) {
            expect_same_as_fresh_load(store, std::nullopt);
            EXPECT_LE(cache->held_bytes(), c.budget);
            EXPECT_GE(cache->held_bytes(), c.most_held * shard_bytes * 9 / 10) << "budget " << c.budget;
        }
        ASSERT_TRUE(store.upsert_records(mixed_records(20, 12, "new")));
        EXPECT_LE(cache->held_bytes(), c.budget);
        expect_same_as_fresh_load(store, std::nullopt);
    }
}

TEST(ShardCache, HandsOutOnlyTheVersionItHoldsAndEvictsTheLeastRecentlyUsed) {
    const auto packed = [](std::size_t records) {
        auto shard = std::make_shared<PackedShard>();
        for (std::size_t i = 0; i < records; ++i) {
            shard->append(make_record("id" + std::to_string(i), std::vector<float>(64, 1.0F)));
        }
        return std::shared_ptr<const PackedShard>(std::move(shard));
    };
    const auto small = packed(10);
    ShardCache cache(small->memory_bytes() * 2);
    const FileIdentity first{1, 2, 3, 4};
    const FileIdentity replaced{1, 5, 3, 4};
    cache.put("a", first, small);
    EXPECT_EQ(cache.find("a", first), small);
    EXPECT_EQ(cache.find("a", replaced), nullptr);
    EXPECT_EQ(cache.find("a", first), nullptr) << "a stale entry is dropped once seen";

    cache.put("a", first, small);
    cache.put("b", first, packed(10));
    ASSERT_NE(cache.find("a", first), nullptr);  // "a" is now the most recently used
    cache.put("c", first, packed(10));
    EXPECT_NE(cache.find("a", first), nullptr);
    EXPECT_EQ(cache.find("b", first), nullptr);
    EXPECT_LE(cache.held_bytes(), cache.byte_budget());

    cache.put("a", first, packed(1000));
    EXPECT_EQ(cache.find("a", first), nullptr) << "a shard over the whole budget is not held";
}

}  // namespace
}  // namespace quistal::vector_store
