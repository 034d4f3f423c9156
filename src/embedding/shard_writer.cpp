// Writing shard files: the compact JSON of shard_format.h, formatted on several threads.
#include <algorithm>
#include <deque>
#include <future>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "embedding/shard_file_io.h"
#include "embedding/shard_format.h"
#include "platform/json/json_writer.h"

namespace quistal::vector_store {

namespace {

// Output is handed to the file in pieces of about this size, so that writing a large shard
// does not hold its whole text in memory.
constexpr std::size_t kWriteChunkBytes = std::size_t{1} << 20;
// Records formatted by one task: about 2.5 MB of text at 768 dimensions.
constexpr std::size_t kBlockRecords = 256;

// `record` is a VectorRecord or a PackedRecord: the same texts under the same names.
template <typename Record>
void write_record(json::Writer& writer, const Record& record, std::span<const float> vector) {
    writer.begin_object();
    writer.key(kShardRecordKeys[0]);
    writer.string(record.vectorStoreId);
    writer.key(kShardRecordKeys[1]);
    writer.string(record.assetId);
    writer.key(kShardRecordKeys[2]);
    writer.string(record.modelProfileId);
    writer.key(kShardRecordKeys[3]);
    writer.string(record.modelVersion);
    writer.key(kShardRecordKeys[4]);
    writer.string(record.modality);
    writer.key(kShardRecordKeys[5]);
    writer.u64(record.embeddingDim);
    writer.key(kShardRecordKeys[6]);
    writer.f32_array(vector);
    writer.end_object();
}

// Streams `{"records":[` + the records joined by commas + `]}` into the replacement file.
// Formatting the floats costs several times more than writing the bytes, so blocks of records
// are formatted by tasks on other threads, a few blocks ahead of the one being written.
template <typename RecordAt>
std::expected<void, std::string> write_json(AtomicFileReplacement& file, std::size_t count, RecordAt&& record_at) {
    std::string chunk;
    chunk.reserve(kWriteChunkBytes * 2);
    {
        json::Writer head(chunk);
        head.begin_object();
        head.key(kShardRecordsKey);
    }
    chunk.push_back('[');
    const auto flush = [&]() -> std::expected<void, std::string> {
        auto appended = file.append(chunk);
        chunk.clear();
        return appended;
    };
    // `text` is a block's text already written, whose memory the next block reuses.
    const auto format_block = [&record_at, count](std::size_t block, std::string text) {
        text.clear();
        const std::size_t first = block * kBlockRecords;
        const std::size_t last = std::min(count, first + kBlockRecords);
        json::Writer writer(text);
        // The writer puts the commas between the block's records itself.
        for (std::size_t i = first; i < last; ++i) {
            const auto& [record, vector] = record_at(i);
            write_record(writer, record, vector);
        }
        return text;
    };

    const std::size_t blocks = (count + kBlockRecords - 1) / kBlockRecords;
    const std::size_t ahead = blocks > 1 ? 2 * std::max(1U, std::thread::hardware_concurrency()) : 0;
    // The texts of blocks written, for the blocks still to format: a large shard is megabytes of
    // text per block, and fresh memory for each would be faulted in again and again.
    std::vector<std::string> written;
    const auto reused = [&written] {
        std::string text;
        if (!written.empty()) {
            text = std::move(written.back());
            written.pop_back();
        }
        return text;
    };
    // Declared after everything the tasks use, so that an early return waits for them first.
    std::deque<std::future<std::string>> pending;
    std::size_t next = 0;
    const auto start_more = [&] {
        while (next < blocks && pending.size() < ahead) {
            pending.push_back(std::async(std::launch::async, format_block, next++, reused()));
        }
    };
    for (std::size_t block = 0; block < blocks; ++block) {
        start_more();
        std::string text = ahead == 0 ? format_block(block, reused()) : pending.front().get();
        if (ahead != 0) pending.pop_front();
        if (block > 0) chunk.push_back(',');
        chunk.append(text);
        written.push_back(std::move(text));
        if (chunk.size() >= kWriteChunkBytes) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
    }
    chunk.append("]}");
    return flush();
}

template <typename RecordAt>
std::expected<FileIdentity, std::string> write_records(const std::filesystem::path& path, std::size_t count,
                                                       RecordAt&& record_at) {
    auto file = AtomicFileReplacement::create(path);
    if (!file) return std::unexpected(std::move(file.error()));
    if (auto written = write_json(*file, count, record_at); !written) return std::unexpected(written.error());
    return file->commit();
}

}  // namespace

std::expected<void, std::string> write_shard(const std::filesystem::path& path, const VectorShard& shard) {
    auto written = write_records(path, shard.records.size(), [&shard](std::size_t i) {
        const VectorRecord& record = shard.records[i];
        return std::pair<const VectorRecord&, std::span<const float>>(record, record.vector);
    });
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

std::expected<FileIdentity, std::string> write_shard(const std::filesystem::path& path, const PackedShard& shard) {
    return write_records(path, shard.records().size(), [&shard](std::size_t i) {
        const PackedRecord& record = shard.records()[i];
        return std::pair<const PackedRecord&, std::span<const float>>(record, shard.vector(record));
    });
}

}  // namespace quistal::vector_store
