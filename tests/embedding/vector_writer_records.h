// The records the shard writer process writes, so that the test knows what every writer must
// have left in the shard: one shard (one profile, version, modality and dimension) for all.
#pragma once

#include <string>
#include <vector>

#include "embedding/vector_record.h"

namespace quistal::vector_store::testing {

inline constexpr std::size_t kWriterDimension = 16;

inline VectorRecord writer_record(const std::string& asset_id, int index) {
    std::vector<float> vector(kWriterDimension);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        vector[i] = static_cast<float>(index + 1) + static_cast<float>(i) / 32.0F;
    }
    VectorRecord record;
    record.vectorStoreId = asset_id + ":siglip2_base:base-patch16-224:image";
    record.assetId = asset_id;
    record.modelProfileId = "siglip2_base";
    record.modelVersion = "base-patch16-224";
    record.modality = "image";
    record.embeddingDim = vector.size();
    record.vector = std::move(vector);
    return record;
}

}  // namespace quistal::vector_store::testing
