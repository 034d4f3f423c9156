// Stored vectors for the benchmarks that search: random unit vectors, as the encoders give, and
// the records the embedding run writes for them.
#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "embedding/vector_record.h"

namespace quistal::bench {

inline std::vector<float> random_unit_vector(std::mt19937& generator, std::size_t dimension) {
    std::normal_distribution<float> normal;
    std::vector<float> vector(dimension);
    float squares = 0;
    for (float& element : vector) {
        element = normal(generator);
        squares += element * element;
    }
    const float norm = std::sqrt(squares);
    for (float& element : vector) element /= norm;
    return vector;
}

// Hashes a text and a view of one alike, so that a set of ids is looked up without a copy.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// The image record of one asset for a profile and model version.
inline vector_store::VectorRecord image_record(std::string asset_id, const std::string& profile,
                                               const std::string& version, std::vector<float> vector) {
    vector_store::VectorRecord record;
    record.vectorStoreId = asset_id + ":" + profile + ":" + version + ":image";
    record.assetId = std::move(asset_id);
    record.modelProfileId = profile;
    record.modelVersion = version;
    record.modality = "image";
    record.embeddingDim = vector.size();
    record.vector = std::move(vector);
    return record;
}

// The image record of `asset_id` with a random vector of `dimension` elements.
inline vector_store::VectorRecord random_image_record(std::mt19937& generator, std::string asset_id,
                                                      const std::string& profile, const std::string& version,
                                                      std::size_t dimension) {
    return image_record(std::move(asset_id), profile, version, random_unit_vector(generator, dimension));
}

}  // namespace quistal::bench
