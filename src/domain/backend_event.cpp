/*
 * Turns an event into its JSON text and picks the name and channel it travels under. to_json
 * builds the text through write_json, which opens the object, writes the "type" member from
 * type_name and then lets std::visit choose the write_fields overload for the held variant. Nested
 * records go to the models writers, so their layout is not repeated here. No state is kept between
 * calls. A new variant needs a lambda in type_name and a write_fields overload, or the visits do
 * not compile.
 */
#include "domain/backend_event.h"

#include "domain/records_json.h"

namespace quistal::events {
namespace {

// Merges several lambdas into one callable by inheriting from them and importing each call
// operator, so overload resolution picks the lambda whose parameter matches the variant's current
// type.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// The write_fields overloads add only key and value pairs to an object that write_json has already
// opened and will close. None of them uses the key "type", which is taken by the variant's name.
void write_fields(json::Writer& out, const ScanProgress& event) {
    out.key("discovered");
    out.u64(event.discovered);
    out.key("totalDiscovered");
    out.u64(event.totalDiscovered);
    out.key("libraryId");
    out.string(event.libraryId);
}

// Both values are nested records, so each key is followed by a models writer that puts out a
// complete value of its own.
void write_fields(json::Writer& out, const ScanCompleted& event) {
    out.key("sourceFolders");
    models::write_json(out, event.sourceFolders);
    out.key("indexingSummary");
    models::write_json(out, event.indexingSummary);
}

void write_fields(json::Writer& out, const ScanStatusChanged& event) {
    out.key("status");
    out.string(event.status);
    out.key("isPaused");
    out.boolean(event.isPaused);
}

void write_fields(json::Writer& out, const ThumbnailProgress& event) {
    out.key("completed");
    out.u64(event.completed);
    out.key("failed");
    out.u64(event.failed);
}

void write_fields(json::Writer& out, const EmbeddingProgress& event) {
    out.key("attempted");
    out.u64(event.attempted);
    out.key("completed");
    out.u64(event.completed);
    out.key("failed");
    out.u64(event.failed);
    out.key("skipped");
    out.u64(event.skipped);
    out.key("searchable");
    out.u64(event.searchable);
    out.key("modelProfileId");
    out.optional_string(event.modelProfileId);
}

void write_fields(json::Writer& out, const EmbeddingCompleted& event) {
    out.key("summary");
    models::write_json(out, event.summary);
}

void write_fields(json::Writer& out, const EmbeddingStatusChanged& event) {
    out.key("status");
    out.string(event.status);
    out.key("isPaused");
    out.boolean(event.isPaused);
}

void write_fields(json::Writer& out, const JobError& event) {
    out.key("jobId");
    out.string(event.jobId);
    out.key("assetId");
    out.optional_string(event.assetId);
    out.key("error");
    out.string(event.error);
}

}  // namespace

// The views point at string literals, which live as long as the program, so the result stays
// usable after the event is gone.
std::string_view type_name(const BackendEvent& event) {
    return std::visit(
        Overloaded{
            [](const ScanProgress&) { return std::string_view("scan_progress"); },
            [](const ScanCompleted&) { return std::string_view("scan_completed"); },
            [](const ScanStatusChanged&) { return std::string_view("scan_status_changed"); },
            [](const ThumbnailProgress&) { return std::string_view("thumbnail_progress"); },
            [](const EmbeddingProgress&) { return std::string_view("embedding_progress"); },
            [](const EmbeddingCompleted&) { return std::string_view("embedding_completed"); },
            [](const EmbeddingStatusChanged&) {
                return std::string_view("embedding_status_changed");
            },
            [](const JobError&) { return std::string_view("job_error"); },
        },
        event);
}

std::string_view channel_of(const BackendEvent& event) {
    return std::holds_alternative<JobError>(event) ? kErrorChannel : kProgressChannel;
}

// The lambda is generic, so it is instantiated once per variant type and the overload is settled
// at compile time. For example, a ThumbnailProgress with 3 completed and 1 failed gives
// {"type":"thumbnail_progress","completed":3,"failed":1}.
void write_json(json::Writer& out, const BackendEvent& event) {
    out.begin_object();
    out.key("type");
    out.string(type_name(event));
    std::visit([&](const auto& variant) { write_fields(out, variant); }, event);
    out.end_object();
}

std::string to_json(const BackendEvent& event) {
    std::string text;
    json::Writer out(text);
    write_json(out, event);
    return text;
}

}  // namespace quistal::events
