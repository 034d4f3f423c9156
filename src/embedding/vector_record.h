// One stored embedding vector, as the embedding run hands it to the vector store and as a shard
// file holds it.
//
// A plain value that owns its texts and its vector; copied freely between threads. Member names
// are the keys of the shard file format (shard_format.h), in file order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quistal::vector_store {

struct VectorRecord {
    // asset id, profile id, model version and modality joined by ":"; never parsed here.
    std::string vectorStoreId;
    std::string assetId;
    std::string modelProfileId;
    std::string modelVersion;
    std::string modality;
    std::uint64_t embeddingDim = 0;
    std::vector<float> vector;

    friend bool operator==(const VectorRecord&, const VectorRecord&) = default;
};

}  // namespace quistal::vector_store
