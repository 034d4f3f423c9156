// Writers of one shard in several processes at once: three writer processes (each upserting its
// own records and removing one of its own after every batch) and this test's own process, whose
// shard cache holds versions that the others keep replacing. Without the lock that writers of
// every process take, two processes rewrite the shard from two stale copies and records vanish;
// without the cache's identity check, this process would write back a version it read before.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/running_child.h"
#include "embedding/vector_store.h"
#include "vector_test_support.h"
#include "vector_writer_records.h"

namespace quistal::vector_store {
namespace {

using testing::TempFolder;
using testing::writer_record;

constexpr int kWriterProcesses = 3;
constexpr int kBatches = 40;
constexpr int kRecordsPerBatch = 5;

TEST(VectorStoreProcesses, WritersInSeveralProcessesKeepEveryRecord) {
    TempFolder temp;
    const auto root = temp.path() / "vectors";
    std::vector<std::unique_ptr<quistal::testing::RunningChild>> writers;
    for (int writer = 0; writer < kWriterProcesses; ++writer) {
        writers.push_back(std::make_unique<quistal::testing::RunningChild>(std::vector<std::string>{
            QUISTAL_VECTOR_WRITER_PROCESS, root.string(), "p" + std::to_string(writer), std::to_string(kBatches),
            std::to_string(kRecordsPerBatch)}));
        ASSERT_TRUE(writers.back()->started());
    }
    for (auto& writer : writers) ASSERT_TRUE(writer->write_line("go"));

    // This process writes too, through the process-wide cache.
    const LocalVectorStore store(root);
    for (int batch = 0; batch < kBatches; ++batch) {
        std::vector<VectorRecord> records;
        for (int i = 0; i < kRecordsPerBatch; ++i) {
            records.push_back(writer_record("here-" + std::to_string(batch * kRecordsPerBatch + i),
                                            batch * kRecordsPerBatch + i));
        }
        const auto upserted = store.upsert_records(records);
        ASSERT_TRUE(upserted) << upserted.error();
    }
    for (auto& writer : writers) {
        EXPECT_EQ(writer->wait(), 0) << writer->errors();
        EXPECT_EQ(writer->unread_output(), "done\n");
    }

    const auto shard = load_shard(store.shard_path(ShardKey{"siglip2_base", "base-patch16-224", "image",
                                                            testing::kWriterDimension}));
    ASSERT_TRUE(shard) << shard.error();
    std::map<std::string, VectorRecord> found;
    for (const VectorRecord& record : shard->records) {
        EXPECT_EQ(record.assetId.find("-doomed-"), std::string::npos) << "left behind: " << record.assetId;
        EXPECT_TRUE(found.emplace(record.assetId, record).second) << "stored twice: " << record.assetId;
    }
    std::vector<std::string> lost;
    for (const std::string& name : {std::string("p0"), std::string("p1"), std::string("p2"), std::string("here")}) {
        for (int index = 0; index < kBatches * kRecordsPerBatch; ++index) {
            const std::string id = name + "-" + std::to_string(index);
            const auto it = found.find(id);
            if (it == found.end()) {
                lost.push_back(id);
                continue;
            }
            EXPECT_EQ(it->second, writer_record(id, index));
        }
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " records lost, the first: " << lost.front();
    EXPECT_TRUE(testing::temporary_files_below(root).empty());
}

}  // namespace
}  // namespace quistal::vector_store
