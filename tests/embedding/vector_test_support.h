// Shared helpers of the vector store tests: a temporary folder, whole-file reads and writes,
// and record construction.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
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
