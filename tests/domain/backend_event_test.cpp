/*
 * Pins the exact JSON text, channel and type name produced for backend events, then checks the
 * recording emitter with concurrent senders. The event tests build a variant value, pass it
 * through to_json, channel_of or type_name, and compare the result with text typed out by hand, so
 * a renamed key, a changed key order or a dropped null fails here. The emitter test sends from
 * four threads, waits for the full count, joins the senders and only then reads the events back.
 */
#include "domain/backend_event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "recording_emitter.h"

namespace quistal::events {
namespace {

struct EventCase {
    BackendEvent event;
    // Views a string literal, which outlives the table. A temporary std::string put here would
    // leave the view dangling by the time the loop reads it.
    std::string_view json;
    std::string_view channel;
};

TEST(BackendEvent, EachVariantIsWrittenWithTypeFirstAndItsFieldsInOrder) {
    // The counts add up as in a finished run: 3 completed, 1 failed and 1 skipped make 5
    // attempted. The absent reason must appear as null inside the nested object.
    const models::EmbeddingIndexRunSummary summary{
        .attempted = 5,
        .completed = 3,
        .failed = 1,
        .skipped = 1,
        .modelProfileId = "siglip2_base",
        .status = "completed_with_errors",
        .reason = std::nullopt,
    };
    // Optional fields appear both filled and empty: EmbeddingProgress with and without a profile,
    // JobError with and without an asset. An empty one keeps its key and is written as null.
    // JobError is the one variant here expected on the error channel.
    const EventCase cases[] = {
        {ScanProgress{.discovered = 250, .totalDiscovered = 550, .libraryId = "library-1"},
         R"({"type":"scan_progress","discovered":250,"totalDiscovered":550,"libraryId":"library-1"})",
         kProgressChannel},
        {ScanStatusChanged{.status = "paused", .isPaused = true},
         R"({"type":"scan_status_changed","status":"paused","isPaused":true})", kProgressChannel},
        {ThumbnailProgress{.completed = 25, .failed = 2},
         R"({"type":"thumbnail_progress","completed":25,"failed":2})", kProgressChannel},
        {EmbeddingProgress{.attempted = 4, .completed = 3, .failed = 1, .skipped = 0,
                           .searchable = 3, .modelProfileId = "siglip2_base"},
         R"({"type":"embedding_progress","attempted":4,"completed":3,"failed":1,"skipped":0,)"
         R"("searchable":3,"modelProfileId":"siglip2_base"})",
         kProgressChannel},
        {EmbeddingProgress{.modelProfileId = std::nullopt},
         R"({"type":"embedding_progress","attempted":0,"completed":0,"failed":0,"skipped":0,)"
         R"("searchable":0,"modelProfileId":null})",
         kProgressChannel},
        {EmbeddingCompleted{.summary = summary},
         R"({"type":"embedding_completed","summary":{"attempted":5,"completed":3,"failed":1,)"
         R"("skipped":1,"modelProfileId":"siglip2_base","status":"completed_with_errors",)"
         R"("reason":null}})",
         kProgressChannel},
        {EmbeddingStatusChanged{.status = "cancelling", .isPaused = false},
         R"({"type":"embedding_status_changed","status":"cancelling","isPaused":false})",
         kProgressChannel},
        {JobError{.jobId = "scan-library-1", .assetId = std::nullopt, .error = "disk I/O error"},
         R"({"type":"job_error","jobId":"scan-library-1","assetId":null,"error":"disk I/O error"})",
         kErrorChannel},
        {JobError{.jobId = "embedding", .assetId = "asset-1", .error = "bad \"image\""},
         R"({"type":"job_error","jobId":"embedding","assetId":"asset-1","error":"bad \"image\""})",
         kErrorChannel},
    };
    for (const auto& [event, json, channel] : cases) {
        EXPECT_EQ(to_json(event), json);
        // The expected JSON is streamed as a label, because a channel mismatch alone would not
        // show which row failed.
        EXPECT_EQ(channel_of(event), channel) << json;
    }
}

TEST(BackendEvent, ScanCompletedWithoutLibrariesWritesAnEmptyListAndTheWholeSummary) {
    // Nothing is set, so the expected text also fixes the default values, including the non-empty
    // default priorityStrategy.
    const BackendEvent event = ScanCompleted{};
    EXPECT_EQ(to_json(event),
              R"({"type":"scan_completed","sourceFolders":[],"indexingSummary":{"discovered":0,)"
              R"("thumbnails":0,"indexed":0,"pending":0,"errors":0,)"
              R"("priorityStrategy":"Recent projects first","isPaused":false}})");
    EXPECT_EQ(channel_of(event), kProgressChannel);
}

TEST(BackendEvent, ScanCompletedWritesEachFolderWithItsOwnWriter) {
    const BackendEvent event = ScanCompleted{
        .sourceFolders = {models::SourceFolder{.id = "library-1",
                                               .name = "Projects",
                                               .path = "/home/u/Projects",
                                               .sizeLabel = "300 files",
                                               .selected = true,
                                               .status = "ready",
                                               .discovered = 300,
                                               .indexed = 12}},
        .indexingSummary = models::IndexingSummary{.discovered = 300,
                                                   .thumbnails = 280,
                                                   .indexed = 12,
                                                   .pending = 288,
                                                   .errors = 1,
                                                   .priorityStrategy = "Balanced",
                                                   .isPaused = false},
    };
    EXPECT_EQ(to_json(event),
              R"({"type":"scan_completed","sourceFolders":[{"id":"library-1","name":"Projects",)"
              R"("path":"/home/u/Projects","sizeLabel":"300 files","selected":true,"status":"ready",)"
              R"("discovered":300,"indexed":12}],"indexingSummary":{"discovered":300,"thumbnails":280,)"
              R"("indexed":12,"pending":288,"errors":1,"priorityStrategy":"Balanced","isPaused":false}})");
}

// The two lists are parallel: entry i of the names belongs to entry i of the events. A new variant
// has to be added to both at the same position to be covered.
TEST(BackendEvent, EveryVariantHasItsOwnTypeName) {
    const std::vector<BackendEvent> one_of_each = {
        ScanProgress{}, ScanCompleted{}, ScanStatusChanged{}, ThumbnailProgress{},
        EmbeddingProgress{}, EmbeddingCompleted{}, EmbeddingStatusChanged{}, JobError{},
    };
    const std::vector<std::string_view> names = {
        "scan_progress",      "scan_completed",      "scan_status_changed",
        "thumbnail_progress", "embedding_progress",  "embedding_completed",
        "embedding_status_changed", "job_error",
    };
    // Stops the test on a length mismatch, since the loop indexes both lists with one counter.
    ASSERT_EQ(one_of_each.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(type_name(one_of_each[i]), names[i]);
        // The closing quote is part of the prefix, so the whole name must match: for the first
        // entry the text must start with {"type":"scan_progress" and a longer name would fail.
        EXPECT_TRUE(to_json(one_of_each[i]).starts_with(R"({"type":")" + std::string(names[i]) + "\""));
    }
}

TEST(RecordingEmitter, KeepsEveryEventEmittedFromSeveralThreads) {
    testing::RecordingEmitter emitter;
    // Declared after the emitter, so it is destroyed first. A jthread joins in its destructor, so
    // no sender can outlive the emitter even when the assertion below returns early.
    std::vector<std::jthread> senders;
    for (std::uint64_t thread = 0; thread < 4; ++thread) {
        // The loop variable is captured by value because it changes while the senders run; the
        // emitter is shared by reference.
        senders.emplace_back([&emitter, thread] {
            for (std::uint64_t i = 0; i < 100; ++i) {
                // Gives each event its own number from 0 to 399; thread 2 at i = 37 sends 237.
                emitter.emit(ThumbnailProgress{.completed = thread * 100 + i, .failed = 0});
            }
        });
    }
    ASSERT_TRUE(emitter.wait_for_count(400));
    // Joins the senders. The count can reach 400 while the last sender is still inside emit, after
    // it has released the lock.
    senders.clear();
    std::vector<bool> seen(400, false);
    // A lost or repeated number leaves a gap in the flags, so the total falls below 400. A number
    // outside the range makes at() throw.
    for (const auto& progress : emitter.events_of<ThumbnailProgress>()) seen.at(progress.completed) = true;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 400);
}

}  // namespace
}  // namespace quistal::events
