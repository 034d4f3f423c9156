// A shard held in memory: the records' texts, and their vector elements packed into large
// blocks of floats, so that scoring walks memory in order and a shard of 50,000 records costs a
// few dozen allocations for its numbers instead of 50,000. Blocks are never reallocated: a shard
// read record by record grows by new blocks instead of copying what it holds.
//
// A plain value. Once handed to the shard cache it is shared read-only between threads and never
// changed again; a writer copies it, changes the copy, and hands the copy over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "embedding/vector_record.h"

namespace quistal::vector_store {

struct PackedRecord {
    std::string vectorStoreId;
    std::string assetId;
    std::string modelProfileId;
    std::string modelVersion;
    std::string modality;
    std::uint64_t embeddingDim = 0;
    // Where the vector lies: block, first element in it, element count.
    std::size_t block = 0;
    std::size_t offset = 0;
    std::size_t length = 0;
    // The vector's sum of squares in 32-bit floats, first element to last, as scoring needs it.
    float squares = 0.0F;
};

class PackedShard {
public:
    // A copy holding only the vectors its records use, in record order; the copy a writer changes.
    [[nodiscard]] PackedShard compact_copy() const;

    // Adds a record at the end.
    void append(const VectorRecord& record);
    // The same, taking the record's texts.
    void append(VectorRecord&& record);
    // Adds `incoming` in place of the first record with the same asset id, profile id, model
    // version and modality, or at the end when there is none.
    void upsert(const VectorRecord& incoming);
    // Keeps the records for which `keep` answers true, in order; answers how many were dropped.
    template <typename Keep>
    std::size_t retain(Keep&& keep);

    [[nodiscard]] const std::vector<PackedRecord>& records() const { return records_; }
    [[nodiscard]] std::span<const float> vector(const PackedRecord& record) const {
        return {blocks_[record.block].data() + record.offset, record.length};
    }
    [[nodiscard]] VectorRecord record(std::size_t index) const;

    // The heap memory this shard holds, as the cache counts it against its budget.
    [[nodiscard]] std::size_t memory_bytes() const { return record_bytes_ + block_bytes_; }

private:
    // Stores the elements in the last block, or a new one when they do not fit.
    void place_vector(PackedRecord& record, std::span<const float> vector);
    void count_texts(const PackedRecord& record, bool add);

    std::vector<PackedRecord> records_;
    std::vector<std::vector<float>> blocks_;
    // The records and their texts' heap memory, and the blocks' reserved memory.
    std::size_t record_bytes_ = 0;
    std::size_t block_bytes_ = 0;
};

template <typename Keep>
std::size_t PackedShard::retain(Keep&& keep) {
    const std::size_t before = records_.size();
    std::erase_if(records_, [&](const PackedRecord& record) {
        if (keep(record)) return false;
        count_texts(record, false);
        return true;
    });
    return before - records_.size();
}

}  // namespace quistal::vector_store
