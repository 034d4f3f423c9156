// JSON forms of the records handed to the page.
//
// Each writer appends the record's compact JSON to the writer's buffer: every field in
// declaration order, an absent optional as null, nested records by their own writers. Writing
// cannot fail. Pure functions; any thread may call them on its own writer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "domain/records.h"
#include "platform/json/json_writer.h"

namespace quistal::models {

void write_json(json::Writer& out, const SourceFolder& folder);
void write_json(json::Writer& out, const Asset& asset);
void write_json(json::Writer& out, const IndexingSummary& summary);
void write_json(json::Writer& out, const IndexingRunState& state);
void write_json(json::Writer& out, const EmbeddingIndexRunSummary& summary);
void write_json(json::Writer& out, const ModelProfile& profile);
void write_json(json::Writer& out, const ScenarioRoute& route);
void write_json(json::Writer& out, const RuntimeProvider& provider);
void write_json(json::Writer& out, const ModelRuntimeSettings& settings);
void write_json(json::Writer& out, const ModelRuntimeStatus& status);
void write_json(json::Writer& out, const ErrorItem& item);
void write_json(json::Writer& out, const RecentSearch& search);
void write_json(json::Writer& out, const RecentAssetView& view);
void write_json(json::Writer& out, const DatabaseStatus& status);
void write_json(json::Writer& out, const InitialAppState& state);

// A list answer: a JSON array of the records in list order.
template <typename Record>
void write_json(json::Writer& out, const std::vector<Record>& records) {
    out.begin_array();
    for (const Record& record : records) {
        write_json(out, record);
    }
    out.end_array();
}

// An answer that may be absent: the record, or null.
template <typename Record>
void write_json(json::Writer& out, const std::optional<Record>& record) {
    if (record) {
        write_json(out, *record);
    } else {
        out.null();
    }
}

// The JSON text of one record, list or absent answer.
template <typename Record>
[[nodiscard]] std::string to_json(const Record& record) {
    std::string text;
    json::Writer out(text);
    write_json(out, record);
    return text;
}

}  // namespace quistal::models
