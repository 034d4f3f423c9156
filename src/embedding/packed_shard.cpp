#include "embedding/packed_shard.h"

#include <algorithm>

#include "embedding/shard_scoring.h"

namespace quistal::vector_store {

namespace {

std::size_t text_bytes(const std::string& text) {
    // Short texts live inside the string object itself.
    return text.size() < sizeof(std::string) ? 0 : text.capacity() + 1;
}

}  // namespace

void PackedShard::set_vector(PackedRecord& record, std::span<const float> vector) {
    if (vector.size() != record.length || record.offset + record.length > values_.size()) {
        // A vector of another length goes to the end; the old elements stay unused.
        record.offset = values_.size();
        record.length = vector.size();
        values_.insert(values_.end(), vector.begin(), vector.end());
    } else {
        std::ranges::copy(vector, values_.begin() + static_cast<std::ptrdiff_t>(record.offset));
    }
    record.squares = sum_of_squares(vector);
}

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

PackedShard PackedShard::copy_with_room(std::size_t extra_values) const {
    PackedShard copy;
    copy.records_ = records_;
    copy.record_bytes_ = record_bytes_;
    std::size_t used = 0;
    for (const PackedRecord& record : records_) used += record.length;
    copy.values_.reserve(used + extra_values);
    for (PackedRecord& record : copy.records_) {
        const std::span<const float> elements = vector(record);
        record.offset = copy.values_.size();
        copy.values_.insert(copy.values_.end(), elements.begin(), elements.end());
    }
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
        .offset = values_.size(),
        .length = 0,
    });
    set_vector(packed, record.vector);
    count_texts(packed, true);
}

void PackedShard::append(const VectorRecord& record) {
    PackedRecord& packed = records_.emplace_back(PackedRecord{
        .vectorStoreId = record.vectorStoreId,
        .assetId = record.assetId,
        .modelProfileId = record.modelProfileId,
        .modelVersion = record.modelVersion,
        .modality = record.modality,
        .embeddingDim = record.embeddingDim,
        .offset = values_.size(),
        .length = 0,
    });
    set_vector(packed, record.vector);
    count_texts(packed, true);
}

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
    set_vector(*slot, incoming.vector);
    count_texts(*slot, true);
}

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
