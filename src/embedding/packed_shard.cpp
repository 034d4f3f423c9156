/*
 * Keeps each record's vector as a block index, offset and length into shared float blocks, and
 * keeps a running byte count beside them. Appending and upserting both go through one placement
 * step that fills the last block or opens a new one, then adjust the count of the texts. Elements
 * that no record points to any more stay in their block and stay counted, until a compact copy
 * places only the vectors in use.
 */
#include "embedding/packed_shard.h"

#include <algorithm>

#include "embedding/shard_scoring.h"

namespace quistal::vector_store {

namespace {

// Blocks grow with the shard, from 16 KiB to 4 MiB (about 1,400 vectors of 768 dimensions), so
// small shards stay small and large ones need few blocks.
constexpr std::size_t kFirstBlockElements = std::size_t{1} << 12;
constexpr std::size_t kLargestBlockElements = std::size_t{1} << 20;

std::size_t text_bytes(const std::string& text) {
    // Short texts live inside the string object itself.
    return text.size() < sizeof(std::string) ? 0 : text.capacity() + 1;
}

}  // namespace

void PackedShard::place_vector(PackedRecord& record, std::span<const float> vector) {
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < vector.size()) {
        // The new block is as large as all blocks so far, within the limits: with 768 elements per
        // vector, the first has room for 4,096 floats (5 vectors), the second 4,096, the third
        // 8,192. A vector above the limit gets a block of its own size.
        const std::size_t held = block_bytes_ / sizeof(float);
        std::vector<float>& block = blocks_.emplace_back();
        block.reserve(std::max(vector.size(), std::clamp(held, kFirstBlockElements, kLargestBlockElements)));
        block_bytes_ += block.capacity() * sizeof(float);
    }
    std::vector<float>& block = blocks_.back();
    // An index rather than a pointer, because growing the outer list moves the block objects.
    record.block = blocks_.size() - 1;
    record.offset = block.size();
    record.length = vector.size();
    block.insert(block.end(), vector.begin(), vector.end());
    record.squares = sum_of_squares(vector);
}

// Sizes come from the current string capacities, so subtract before a record's texts change and
// add again afterwards.
void PackedShard::count_texts(const PackedRecord& record, bool add) {
    const std::size_t bytes = sizeof(PackedRecord) + text_bytes(record.vectorStoreId) + text_bytes(record.assetId) +
                              text_bytes(record.modelProfileId) + text_bytes(record.modelVersion) +
                              text_bytes(record.modality);
    if (add) {
        record_bytes_ += bytes;
    } else {
        record_bytes_ -= bytes;
    }
}

PackedShard PackedShard::compact_copy() const {
    PackedShard copy;
    copy.records_ = records_;
    copy.record_bytes_ = record_bytes_;
    // The copied record still holds its place in the source's blocks; the span is taken from there
    // before the call overwrites that place.
    for (PackedRecord& record : copy.records_) copy.place_vector(record, vector(record));
    return copy;
}

void PackedShard::append(VectorRecord&& record) {
    PackedRecord& packed = records_.emplace_back(PackedRecord{
        .vectorStoreId = std::move(record.vectorStoreId),
        .assetId = std::move(record.assetId),
        .modelProfileId = std::move(record.modelProfileId),
        .modelVersion = std::move(record.modelVersion),
        .modality = std::move(record.modality),
        .embeddingDim = record.embeddingDim,
    });
    place_vector(packed, record.vector);
    count_texts(packed, true);
}

// The copy is a temporary, which selects the moving overload.
void PackedShard::append(const VectorRecord& record) { append(VectorRecord(record)); }

void PackedShard::upsert(const VectorRecord& incoming) {
    const auto slot = std::ranges::find_if(records_, [&incoming](const PackedRecord& stored) {
        return stored.assetId == incoming.assetId && stored.modelProfileId == incoming.modelProfileId &&
               stored.modelVersion == incoming.modelVersion && stored.modality == incoming.modality;
    });
    if (slot == records_.end()) {
        append(incoming);
        return;
    }
    count_texts(*slot, false);
    slot->vectorStoreId = incoming.vectorStoreId;
    slot->embeddingDim = incoming.embeddingDim;
    if (incoming.vector.size() == slot->length) {
        // Same length: overwritten in place (the copy a writer changes is its own).
        std::ranges::copy(incoming.vector, blocks_[slot->block].begin() + static_cast<std::ptrdiff_t>(slot->offset));
        slot->squares = sum_of_squares(incoming.vector);
    } else {
        // The record points to the new elements, leaving the old ones unused in their block.
        place_vector(*slot, incoming.vector);
    }
    count_texts(*slot, true);
}

// The index must be below the record count; it is not checked.
VectorRecord PackedShard::record(std::size_t index) const {
    const PackedRecord& packed = records_[index];
    const std::span<const float> elements = vector(packed);
    return VectorRecord{
        .vectorStoreId = packed.vectorStoreId,
        .assetId = packed.assetId,
        .modelProfileId = packed.modelProfileId,
        .modelVersion = packed.modelVersion,
        .modality = packed.modality,
        .embeddingDim = packed.embeddingDim,
        .vector = std::vector<float>(elements.begin(), elements.end()),
    };
}

}  // namespace quistal::vector_store
