/*
 * Writes each record handed to the page as one JSON object, through a set of write_json overloads
 * chosen by the record's type. Every overload opens an object, writes each key directly before its
 * value and closes the object, so one record can be nested in another simply by calling write_json
 * after a key. The overloads read the record and change nothing but the writer. Keys are spelled
 * out by hand, so a member added to a record stays out of the JSON until it is also written here,
 * and nothing in the compiler points that out.
 */
#include "domain/records_json.h"

namespace quistal::models {

// The keys follow the declaration order of the record, as in the other writers, which keeps the
// text of equal records identical.
void write_json(json::Writer& out, const SourceFolder& folder) {
    out.begin_object();
    out.key("id");
    out.string(folder.id);
    out.key("name");
    out.string(folder.name);
    out.key("path");
    out.string(folder.path);
    out.key("sizeLabel");
    out.string(folder.sizeLabel);
    out.key("selected");
    out.boolean(folder.selected);
    out.key("status");
    out.string(folder.status);
    out.key("discovered");
    out.u64(folder.discovered);
    out.key("indexed");
    out.u64(folder.indexed);
    out.end_object();
}

// The tags go out as one list value. thumbnailPath is passed on as an optional, so the writer can
// tell an asset without a thumbnail from one whose path is an empty text.
void write_json(json::Writer& out, const Asset& asset) {
    out.begin_object();
    out.key("id");
    out.string(asset.id);
    out.key("fileName");
    out.string(asset.fileName);
    out.key("kind");
    out.string(asset.kind);
    out.key("tags");
    out.string_list(asset.tags);
    out.key("matchScore");
    // Written with the single-precision call to match the float member; widening it to double
    // first could expose digits that the float does not really carry, such as 0.1 turning into
    // 0.10000000149011612.
    out.f32(asset.matchScore);
    out.key("path");
    out.string(asset.path);
    out.key("modelProfileId");
    out.string(asset.modelProfileId);
    out.key("thumbnailPath");
    out.optional_string(asset.thumbnailPath);
    out.end_object();
}

// Used on its own and nested in the run state, the initial state and the scan-completed event, so
// a changed key here shows in all of them.
void write_json(json::Writer& out, const IndexingSummary& summary) {
    out.begin_object();
    out.key("discovered");
    out.u64(summary.discovered);
    out.key("thumbnails");
    out.u64(summary.thumbnails);
    out.key("indexed");
    out.u64(summary.indexed);
    out.key("pending");
    out.u64(summary.pending);
    out.key("errors");
    out.u64(summary.errors);
    out.key("priorityStrategy");
    out.string(summary.priorityStrategy);
    out.key("isPaused");
    out.boolean(summary.isPaused);
    out.end_object();
}

// Each nested write_json call supplies the whole value for the key before it, brackets included,
// giving {"sourceFolders":[...],"indexingSummary":{...}}. The folder list is a vector, so that
// call does not go to the single-folder overload above.
void write_json(json::Writer& out, const IndexingRunState& state) {
    out.begin_object();
    out.key("sourceFolders");
    write_json(out, state.sourceFolders);
    out.key("indexingSummary");
    write_json(out, state.indexingSummary);
    out.end_object();
}

// Also the value of "summary" in the embedding-completed event. Here both modelProfileId and
// reason are optional, while status is a plain text that is written in every case.
void write_json(json::Writer& out, const EmbeddingIndexRunSummary& summary) {
    out.begin_object();
    out.key("attempted");
    out.u64(summary.attempted);
    out.key("completed");
    out.u64(summary.completed);
    out.key("failed");
    out.u64(summary.failed);
    out.key("skipped");
    out.u64(summary.skipped);
    out.key("modelProfileId");
    out.optional_string(summary.modelProfileId);
    out.key("status");
    out.string(summary.status);
    out.key("reason");
    out.optional_string(summary.reason);
    out.end_object();
}

// embeddingDim keeps its optional form, because a profile may have no known dimension; in the
// built-in catalogue that is bge_vl_base. Writing 0 in its place would look like a real value to
// the page.
void write_json(json::Writer& out, const ModelProfile& profile) {
    out.begin_object();
    out.key("id");
    out.string(profile.id);
    out.key("providerType");
    out.string(profile.providerType);
    out.key("modelName");
    out.string(profile.modelName);
    out.key("modelVersion");
    out.string(profile.modelVersion);
    out.key("displayName");
    out.string(profile.displayName);
    out.key("role");
    out.string(profile.role);
    out.key("modalities");
    out.string_list(profile.modalities);
    out.key("enabledByDefault");
    out.boolean(profile.enabledByDefault);
    out.key("embeddingDim");
    out.optional_u32(profile.embeddingDim);
    out.key("licenseSummary");
    out.string(profile.licenseSummary);
    out.key("status");
    out.string(profile.status);
    out.end_object();
}

// The profile keys are "primaryProfile" and "fallbackProfile", whereas the route update the page
// sends back uses "primaryProfileId" and "fallbackProfileId". The two shapes are not
// interchangeable.
void write_json(json::Writer& out, const ScenarioRoute& route) {
    out.begin_object();
    out.key("scenario");
    out.string(route.scenario);
    out.key("label");
    out.string(route.label);
    out.key("primaryProfile");
    out.string(route.primaryProfile);
    out.key("fallbackProfile");
    out.optional_string(route.fallbackProfile);
    out.key("enabled");
    out.boolean(route.enabled);
    out.end_object();
}

void write_json(json::Writer& out, const RuntimeProvider& provider) {
    out.begin_object();
    out.key("id");
    out.string(provider.id);
    out.key("label");
    out.string(provider.label);
    out.key("available");
    out.boolean(provider.available);
    out.end_object();
}

// The same two keys also appear directly in the initial state, written there by separate code, so
// a renamed key must be changed in both places.
void write_json(json::Writer& out, const ModelRuntimeSettings& settings) {
    out.begin_object();
    out.key("selectedDefaultProfileId");
    out.string(settings.selectedDefaultProfileId);
    out.key("selectedRuntimeProviderId");
    out.string(settings.selectedRuntimeProviderId);
    out.end_object();
}

// Here reason is a plain text and is written even when empty, unlike the optional reason of the
// embedding run summary. requiredFiles and missingFiles are separate lists, both written whatever
// the value of available.
void write_json(json::Writer& out, const ModelRuntimeStatus& status) {
    out.begin_object();
    out.key("selectedProfileId");
    out.string(status.selectedProfileId);
    out.key("modelName");
    out.string(status.modelName);
    out.key("runtimeProviderId");
    out.string(status.runtimeProviderId);
    out.key("modelAssetsDir");
    out.string(status.modelAssetsDir);
    out.key("available");
    out.boolean(status.available);
    out.key("status");
    out.string(status.status);
    out.key("reason");
    out.string(status.reason);
    out.key("embeddingDim");
    out.optional_u32(status.embeddingDim);
    out.key("requiredFiles");
    out.string_list(status.requiredFiles);
    out.key("missingFiles");
    out.string_list(status.missingFiles);
    out.end_object();
}

// libraryId, assetId and path are each optional on their own, so an error can be reported without
// being tied to a library, an asset or a file.
void write_json(json::Writer& out, const ErrorItem& item) {
    out.begin_object();
    out.key("id");
    out.string(item.id);
    out.key("libraryId");
    out.optional_string(item.libraryId);
    out.key("assetId");
    out.optional_string(item.assetId);
    out.key("path");
    out.optional_string(item.path);
    out.key("stage");
    out.string(item.stage);
    out.key("errorKind");
    out.string(item.errorKind);
    out.key("message");
    out.string(item.message);
    out.key("status");
    out.string(item.status);
    out.key("attempts");
    out.u64(item.attempts);
    out.key("updatedAt");
    out.string(item.updatedAt);
    out.end_object();
}

// queryText and referenceImagePath are independent optionals. Nothing here checks that either is
// set or that they agree with searchType; the record is written as it stands.
void write_json(json::Writer& out, const RecentSearch& search) {
    out.begin_object();
    out.key("id");
    out.string(search.id);
    out.key("queryText");
    out.optional_string(search.queryText);
    out.key("searchType");
    out.string(search.searchType);
    out.key("referenceImagePath");
    out.optional_string(search.referenceImagePath);
    out.key("resultCount");
    out.u64(search.resultCount);
    out.key("lastUsedAt");
    out.string(search.lastUsedAt);
    out.end_object();
}

// The asset is nested under its own key instead of being merged into the view, so its "path" and
// "id" stay inside that inner object.
void write_json(json::Writer& out, const RecentAssetView& view) {
    out.begin_object();
    out.key("asset");
    write_json(out, view.asset);
    out.key("source");
    out.string(view.source);
    out.key("viewedAt");
    out.string(view.viewedAt);
    out.end_object();
}

// The members of this record are in snake case while the keys are in camel case, for example
// app_data_dir becomes "appDataDir". The member names are therefore not the JSON keys here, and
// renaming a member must leave the key text alone.
void write_json(json::Writer& out, const DatabaseStatus& status) {
    out.begin_object();
    out.key("appDataDir");
    out.string(status.app_data_dir);
    out.key("sqlitePath");
    out.string(status.sqlite_path);
    out.key("thumbnailsDir");
    out.string(status.thumbnails_dir);
    out.key("modelsDir");
    out.string(status.models_dir);
    out.key("vectorStoreDir");
    out.string(status.vector_store_dir);
    out.key("appliedMigrations");
    out.string_list(status.applied_migrations);
    out.end_object();
}

// Combines nested lists and records with two plain ids in one object. The first two keys are the
// same pair that IndexingRunState writes, and the selected ids sit at the top level, not in a
// nested settings object. A consumer that shares code between these shapes depends on the key
// texts staying equal.
void write_json(json::Writer& out, const InitialAppState& state) {
    out.begin_object();
    out.key("sourceFolders");
    write_json(out, state.sourceFolders);
    out.key("indexingSummary");
    write_json(out, state.indexingSummary);
    out.key("modelProfiles");
    write_json(out, state.modelProfiles);
    out.key("scenarioRoutes");
    write_json(out, state.scenarioRoutes);
    out.key("runtimeProviders");
    write_json(out, state.runtimeProviders);
    out.key("selectedDefaultProfileId");
    out.string(state.selectedDefaultProfileId);
    out.key("selectedRuntimeProviderId");
    out.string(state.selectedRuntimeProviderId);
    out.key("databaseStatus");
    write_json(out, state.databaseStatus);
    out.end_object();
}

}  // namespace quistal::models
