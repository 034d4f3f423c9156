// Error-list and history records.
//
// Plain values built by the catalogue queries and the history commands; each owns its texts.
// Member names are the JSON keys (domain/records_json.h writes them). Timestamps are the
// catalogue's `datetime('now')` texts, passed through unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/library_records.h"

namespace quistal::models {

// One entry of the error list.
struct ErrorItem {
    std::string id{};
    std::optional<std::string> libraryId{};
    std::optional<std::string> assetId{};
    std::optional<std::string> path{};
    std::string stage{};
    std::string errorKind{};
    std::string message{};
    std::string status{};
    std::uint64_t attempts = 0;
    std::string updatedAt{};

    friend bool operator==(const ErrorItem&, const ErrorItem&) = default;
};

// One search of the history.
struct RecentSearch {
    std::string id{};
    std::optional<std::string> queryText{};
    std::string searchType{};
    std::optional<std::string> referenceImagePath{};
    std::uint64_t resultCount = 0;
    std::string lastUsedAt{};

    friend bool operator==(const RecentSearch&, const RecentSearch&) = default;
};

// One viewed asset of the history, with the asset as it is now.
struct RecentAssetView {
    Asset asset{};
    std::string source{};
    std::string viewedAt{};

    friend bool operator==(const RecentAssetView&, const RecentAssetView&) = default;
};

}  // namespace quistal::models
