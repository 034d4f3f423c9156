// The event record through which background work reports to the page, with its JSON form and
// its channel.
//
// `BackendEvent` is a choice of eight variants. Its JSON form is one compact object whose first
// key is "type", the variant's name, followed by the variant's fields in declaration order;
// nested records use their own writers (domain/records_json.h). "job_error" events travel on
// "indexing://error", every other variant on "indexing://progress".
//
// Plain values owning their texts and lists; pure functions that cannot fail; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/library_records.h"
#include "platform/json/json_writer.h"

namespace quistal::events {

inline constexpr std::string_view kProgressChannel = "indexing://progress";
inline constexpr std::string_view kErrorChannel = "indexing://error";

// Files taken in one library so far (`discovered`) and that plus the files taken in the run's
// earlier libraries (`totalDiscovered`).
struct ScanProgress {
    std::uint64_t discovered = 0;
    std::uint64_t totalDiscovered = 0;
    std::string libraryId{};

    friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

// The folder list and summary just stored in the application state.
struct ScanCompleted {
    std::vector<models::SourceFolder> sourceFolders{};
    models::IndexingSummary indexingSummary{};

    friend bool operator==(const ScanCompleted&, const ScanCompleted&) = default;
};

struct ScanStatusChanged {
    std::string status{};
    bool isPaused = false;

    friend bool operator==(const ScanStatusChanged&, const ScanStatusChanged&) = default;
};

struct ThumbnailProgress {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;

    friend bool operator==(const ThumbnailProgress&, const ThumbnailProgress&) = default;
};

struct EmbeddingProgress {
    std::uint64_t attempted = 0;
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::uint64_t skipped = 0;
    std::uint64_t searchable = 0;
    std::optional<std::string> modelProfileId{};

    friend bool operator==(const EmbeddingProgress&, const EmbeddingProgress&) = default;
};

struct EmbeddingCompleted {
    models::EmbeddingIndexRunSummary summary{};

    friend bool operator==(const EmbeddingCompleted&, const EmbeddingCompleted&) = default;
};

struct EmbeddingStatusChanged {
    std::string status{};
    bool isPaused = false;

    friend bool operator==(const EmbeddingStatusChanged&, const EmbeddingStatusChanged&) = default;
};

// A background job that failed as a whole; `jobId` names the job.
struct JobError {
    std::string jobId{};
    std::optional<std::string> assetId{};
    std::string error{};

    friend bool operator==(const JobError&, const JobError&) = default;
};

using BackendEvent = std::variant<ScanProgress, ScanCompleted, ScanStatusChanged,
                                  ThumbnailProgress, EmbeddingProgress, EmbeddingCompleted,
                                  EmbeddingStatusChanged, JobError>;

// The variant's name, the value of "type": "scan_progress", "scan_completed",
// "scan_status_changed", "thumbnail_progress", "embedding_progress", "embedding_completed",
// "embedding_status_changed", "job_error".
[[nodiscard]] std::string_view type_name(const BackendEvent& event);

// "indexing://error" for "job_error", "indexing://progress" for every other variant.
[[nodiscard]] std::string_view channel_of(const BackendEvent& event);

void write_json(json::Writer& out, const BackendEvent& event);

// The compact JSON text of the event.
[[nodiscard]] std::string to_json(const BackendEvent& event);

}  // namespace quistal::events
