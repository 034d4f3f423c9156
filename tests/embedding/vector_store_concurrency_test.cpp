// Concurrent upserts, searches and removals on real threads against one root. Without the
// shared writer lock, writers lose each other's records; without replacement by rename, a
// search reads a half-written shard and fails to parse it.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "embedding/vector_store.h"
#include "vector_test_support.h"

namespace quistal::vector_store {
namespace {

using testing::make_record;
using testing::TempFolder;

// Stresses stores that share one root folder from many threads, then checks what is left on disk.
// Worker threads do not assert directly. They collect error texts or counts, which the main thread
// judges once it has joined them. In the first test a countdown of running writers keeps the
// remover and the searchers busy for as long as upserts go on. In the second, a flag set by the
// main thread ends the searchers. Record contents are computed from writer and index, so the final
// check can rebuild each expected record.
constexpr int kWriters = 3;
constexpr int kBatchesPerWriter = 12;
constexpr int kRecordsPerBatch = 8;
constexpr std::size_t kDimension = 48;
constexpr const char* kVersions[] = {"v1", "v2"};

std::vector<float> vector_for(int writer, int index) {
    std::vector<float> vector(kDimension);
    for (std::size_t i = 0; i < kDimension; ++i) {
        // Writer 1, index 5, element 32 gives 2000 + 5 + 0.5 = 2005.5. Steps of 1/64 are exact in
        // a float at this size, so stored vectors can be compared for equality.
        vector[i] = static_cast<float>((writer + 1) * 1000 + index) + static_cast<float>(i) / 64.0F;
    }
    return vector;
}

TEST(VectorStoreConcurrency, WritersSearchersAndRemoverKeepEveryExpectedVector) {
    TempFolder temp;
    const auto root = temp.path() / "vectors";
    std::filesystem::create_directories(root);
    std::filesystem::create_directory_symlink(root, temp.path() / "alias");
    // All three spellings lead to the same folder, so the writers exclude each other only if the
    // lock is found by the resolved folder and not by the path text.
    const std::filesystem::path spellings[kWriters] = {root, root / ".", temp.path() / "alias"};
    // Set to the full count before a thread starts. Counting up from inside the writers would let
    // the remover and searchers see 0 and stop too early.
    std::atomic<int> writers_left{kWriters};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    const auto fail = [&](std::string text) {
        const std::lock_guard guard(failures_mutex);
        failures.push_back(std::move(text));
    };

    std::vector<std::thread> threads;
    for (int writer = 0; writer < kWriters; ++writer) {
        // The writer number is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before those locals go
        // away.
        threads.emplace_back([&, writer] {
            // Each writer has a store of its own, its root spelled differently.
            const LocalVectorStore store(spellings[writer]);
            for (int batch = 0; batch < kBatchesPerWriter; ++batch) {
                std::vector<VectorRecord> records;
                for (int i = 0; i < kRecordsPerBatch; ++i) {
                    // Batch 2, i 3 gives index 19, which is odd and so goes to v2. Each batch puts
                    // four records in either version, so all writers contend for the same two
                    // shard files.
                    const int index = batch * kRecordsPerBatch + i;
                    records.push_back(make_record("w" + std::to_string(writer) + "-" + std::to_string(index),
                                                  vector_for(writer, index), "siglip2_base", kVersions[index % 2]));
                }
                if (auto count = store.upsert_records(records); !count) fail("upsert: " + count.error());
            }
            // Reached even after failed upserts, since fail only records the text. Otherwise the
            // loops waiting for 0 would not end.
            --writers_left;
        });
    }
    // The remover keeps adding and dropping assets of its own in the same shards.
    threads.emplace_back([&] {
        const LocalVectorStore store(root);
        int round = 0;
        // The condition is tested last, so at least one round runs even if the writers have
        // already finished. A round removes what it added before the loop can end, which leaves no
        // doomed record behind.
        do {
            std::vector<VectorRecord> doomed;
            std::vector<std::string> ids;
            for (int i = 0; i < 4; ++i) {
                const std::string id = "doomed-" + std::to_string(round) + "-" + std::to_string(i);
                doomed.push_back(make_record(id, vector_for(9, i), "siglip2_base", kVersions[i % 2]));
                ids.push_back(id);
            }
            if (auto count = store.upsert_records(doomed); !count) fail("doomed upsert: " + count.error());
            if (auto removed = store.remove_asset_ids(ids); !removed) fail("removal: " + removed.error());
            ++round;
        } while (writers_left.load() > 0);
    });
    for (int searcher = 0; searcher < 2; ++searcher) {
        threads.emplace_back([&, searcher] {
            const LocalVectorStore store(root);
            std::vector<float> query(kDimension, 1.0F);
            do {
                VectorSearchRequest request{"siglip2_base", "image", query, std::nullopt, 1000};
                // Searcher 0 leaves the version open and so reads both version folders, while
                // searcher 1 names a single shard.
                if (searcher == 1) request.modelVersion = "v1";
                auto hits = store.search(request);
                if (!hits) fail("search: " + hits.error());
            } while (writers_left.load() > 0);
        });
    }
    // After the joins no other thread touches the failures or the shards, so the checks below need
    // no lock.
    for (auto& thread : threads) thread.join();

    // The streamed operands are evaluated only when the expectation fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed calls, the first: " << failures.front();

    const LocalVectorStore store(root);
    std::map<std::string, VectorRecord> found;
    for (const char* version : kVersions) {
        auto shard = load_shard(store.shard_path(ShardKey{"siglip2_base", version, "image", kDimension}));
        ASSERT_TRUE(shard) << shard.error();
        for (auto& record : shard->records) {
            EXPECT_FALSE(record.assetId.starts_with("doomed-")) << record.assetId;
            // One map spans both shards, so an id stored in v1 and again in v2 is caught as well
            // as a repeat within one file.
            EXPECT_TRUE(found.emplace(record.assetId, record).second) << "stored twice: " << record.assetId;
        }
    }
    for (int writer = 0; writer < kWriters; ++writer) {
        for (int index = 0; index < kBatchesPerWriter * kRecordsPerBatch; ++index) {
            const std::string id = "w" + std::to_string(writer) + "-" + std::to_string(index);
            const auto it = found.find(id);
            ASSERT_NE(it, found.end()) << "lost " << id;
            EXPECT_EQ(it->second, make_record(id, vector_for(writer, index), "siglip2_base", kVersions[index % 2]));
        }
    }
    // 3 * 12 * 8 = 288. The loop above proves that nothing is missing, and this count proves that
    // nothing extra is there.
    EXPECT_EQ(found.size(), static_cast<std::size_t>(kWriters * kBatchesPerWriter * kRecordsPerBatch));
    EXPECT_TRUE(testing::temporary_files_below(root).empty());
}

TEST(VectorStoreConcurrency, ASearchFindsNothingOfAShardThatARemovalDeletesUnderIt) {
    // A removal that takes a shard's last record deletes the file. Searches racing it see the file,
    // then find it gone: that is an empty shard, never a failed search.
    TempFolder temp;
    const auto root = temp.path() / "vectors";
    std::filesystem::create_directories(root);
    std::atomic<bool> churning{true};
    std::atomic<int> failed_searches{0};
    std::string first_failure;
    std::mutex failure_mutex;

    std::vector<std::thread> searchers;
    for (int searcher = 0; searcher < 3; ++searcher) {
        searchers.emplace_back([&] {
            // A store per thread, as each search command builds its own.
            const LocalVectorStore store(root);
            const std::vector<float> query(kDimension, 1.0F);
            while (churning.load()) {
                auto hits = store.search(VectorSearchRequest{"siglip2_base", "image", query, "v1", 10});
                if (hits) continue;
                // fetch_add returns the value before the addition, so just one thread sees 0 and
                // stores its message.
                if (failed_searches.fetch_add(1) == 0) {
                    const std::lock_guard guard(failure_mutex);
                    first_failure = hits.error();
                }
            }
        });
    }
    {
        const LocalVectorStore store(root);
        // Each round creates the shard file and deletes it again, which gives the searchers up to
        // 1500 chances to hit the gap. The first failed search ends the loop early.
        for (int round = 0; round < 1500 && failed_searches.load() == 0; ++round) {
            const std::string id = "lone-" + std::to_string(round);
            ASSERT_TRUE(store.upsert_records({make_record(id, vector_for(0, round), "siglip2_base", "v1")}));
            ASSERT_TRUE(store.remove_asset_ids({id}));
        }
    }
    churning = false;
    for (auto& thread : searchers) thread.join();
    EXPECT_EQ(failed_searches.load(), 0) << "the first: " << first_failure;
}

}  // namespace
}  // namespace quistal::vector_store
