// Shared helpers of the vector store tests: a temporary folder, whole-file reads and writes,
// and record construction.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "embedding/vector_record.h"

namespace quistal::vector_store::testing {

class TempFolder {
public:
    TempFolder() {
        static std::atomic<int> counter{0};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = "quistal-vectors-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        if (info != nullptr) name += std::string("-") + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A record as the embedding run makes it: the vector store id joins the four key parts.
inline VectorRecord make_record(const std::string& asset_id, std::vector<float> vector,
                                        const std::string& profile = "siglip2_base",
                                        const std::string& version = "base-patch16-224",
                                        const std::string& modality = "image") {
    VectorRecord record;
    record.vectorStoreId = asset_id + ":" + profile + ":" + version + ":" + modality;
    record.assetId = asset_id;
    record.modelProfileId = profile;
    record.modelVersion = version;
    record.modality = modality;
    record.embeddingDim = vector.size();
    record.vector = std::move(vector);
    return record;
}

// The length of the vectors `mixed_records` and `query_vector` make.
inline constexpr std::size_t kMixedDimension = 16;

// Enough records for the scoring to split across threads, with ties (repeated vectors under
// other asset ids), all-zero vectors and records of another length among them.
inline std::vector<VectorRecord> mixed_records(std::size_t count, std::uint32_t seed, const std::string& prefix) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> element(-1.0F, 1.0F);
    std::vector<VectorRecord> records;
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<float> vector(kMixedDimension);
        for (float& value : vector) value = element(random);
        if (i % 97 == 5) vector.assign(kMixedDimension, 0.0F);
        if (i % 50 == 7 && i > 0) vector = records[i - 1].vector;
        records.push_back(make_record(prefix + std::to_string(i % 1000) + "-" + std::to_string(i), std::move(vector)));
        if (i % 211 == 3) {
            records.back().vector.resize(kMixedDimension - 1);
            records.back().embeddingDim = kMixedDimension - 1;
        }
    }
    return records;
}

inline std::vector<float> query_vector(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> element(-1.0F, 1.0F);
    std::vector<float> query(kMixedDimension);
    for (float& value : query) value = element(random);
    return query;
}

// Files below `folder` whose names end in ".tmp": what an interrupted replacement leaves.
inline std::vector<std::filesystem::path> temporary_files_below(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    if (!std::filesystem::exists(folder)) return found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (entry.path().extension() == ".tmp") found.push_back(entry.path());
    }
    return found;
}

}  // namespace quistal::vector_store::testing
