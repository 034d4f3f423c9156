// Library, asset and indexing records handed to the page.
//
// Plain values: built by the catalogue, the scanner and the commands, copied freely between
// threads, and written to JSON once when an answer or event leaves the native side
// (domain/records_json.h). Each record owns its texts and lists. Member names are the JSON keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quistal::models {

// The strategy a new state starts with and the one used when a caller names none.
inline constexpr const char* kDefaultPriorityStrategy = "Recent projects first";

// One library as the page sees it.
struct SourceFolder {
    std::string id{};
    std::string name{};
    std::string path{};
    std::string sizeLabel{};
    bool selected = false;
    std::string status{};
    std::uint64_t discovered = 0;
    std::uint64_t indexed = 0;

    friend bool operator==(const SourceFolder&, const SourceFolder&) = default;
};

// One catalogued image as listings, searches and the history return it.
struct Asset {
    std::string id{};
    std::string fileName{};
    std::string kind{};
    std::vector<std::string> tags{};
    float matchScore = 0.0F;
    std::string path{};
    std::string modelProfileId{};
    std::optional<std::string> thumbnailPath{};

    friend bool operator==(const Asset&, const Asset&) = default;
};

// The catalogue's counters and the run flags.
struct IndexingSummary {
    std::uint64_t discovered = 0;
    std::uint64_t thumbnails = 0;
    std::uint64_t indexed = 0;
    std::uint64_t pending = 0;
    std::uint64_t errors = 0;
    std::string priorityStrategy = kDefaultPriorityStrategy;
    bool isPaused = false;

    friend bool operator==(const IndexingSummary&, const IndexingSummary&) = default;
};

// The folder list with its summary.
struct IndexingRunState {
    std::vector<SourceFolder> sourceFolders{};
    IndexingSummary indexingSummary{};

    friend bool operator==(const IndexingRunState&, const IndexingRunState&) = default;
};

// The state or outcome of an embedding run.
struct EmbeddingIndexRunSummary {
    std::uint64_t attempted = 0;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::optional<std::string> modelProfileId{};
    std::string status{};
    std::optional<std::string> reason{};

    friend bool operator==(const EmbeddingIndexRunSummary&, const EmbeddingIndexRunSummary&) = default;
};

}  // namespace quistal::models
