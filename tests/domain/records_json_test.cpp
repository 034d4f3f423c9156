/*
 * Pins the JSON text of the domain records: key names, key order, number format, nulls for absent
 * values and empty lists. Most tests build a record with known fields and compare the whole output
 * of to_json with a literal, so a key that is added, moved or renamed fails at once. Where records
 * nest, the expected text is often assembled from the output for the inner record, which shows
 * that both places write it the same way. The last test goes the other way too and reads the text
 * back with the JSON parser.
 */
#include "domain/records_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "domain/model_catalog.h"
#include "platform/json/json_reader.h"

namespace quistal::models {
namespace {

// The shared starting point: a listed asset with a zero score and no thumbnail. Each call returns
// a new value, so a test can change its copy without affecting others. The field values are
// repeated in the literals of the asset and score tests, so an edit here must be made there as
// well.
Asset listed_asset() {
    return Asset{
        .id = "asset-00000000000000a1",
        .fileName = "sofa.jpg",
        .kind = "image",
        .tags = {"living", "sofa"},
        .matchScore = 0.0F,
        .path = "/home/u/Pictures/sofa.jpg",
        .modelProfileId = "siglip2_base",
        .thumbnailPath = std::nullopt,
    };
}

TEST(RecordsJson, AssetWritesEveryKeyInOrderWithNullForAbsentThumbnail) {
    // A zero score keeps its fraction and is written as 0.0, not 0. The missing thumbnail still
    // gets its key, with null as the value.
    EXPECT_EQ(to_json(listed_asset()),
              R"({"id":"asset-00000000000000a1","fileName":"sofa.jpg","kind":"image","tags":["living","sofa"],)"
              R"("matchScore":0.0,"path":"/home/u/Pictures/sofa.jpg","modelProfileId":"siglip2_base",)"
              R"("thumbnailPath":null})");

    Asset hit = listed_asset();
    // An empty tag list must come out as [] and not as null or a missing key.
    hit.tags.clear();
    // 0.8125 is 13/16, which binary floating point holds exactly, so the expected digits do not
    // depend on rounding.
    hit.matchScore = 0.8125F;
    hit.thumbnailPath = "/data/thumbnails/asset-00000000000000a1.jpg";
    EXPECT_EQ(to_json(hit),
              R"({"id":"asset-00000000000000a1","fileName":"sofa.jpg","kind":"image","tags":[],)"
              R"("matchScore":0.8125,"path":"/home/u/Pictures/sofa.jpg","modelProfileId":"siglip2_base",)"
              R"("thumbnailPath":"/data/thumbnails/asset-00000000000000a1.jpg"})");
}

TEST(RecordsJson, ScoresAreWrittenInShortestFloatFormOrNullWhenNotFinite) {
    // The prefix and suffix are the rest of listed_asset() as JSON, cut around the score, so that
    // each case has to supply only the number's text.
    const std::string prefix =
        R"({"id":"asset-00000000000000a1","fileName":"sofa.jpg","kind":"image","tags":["living","sofa"],"matchScore":)";
    const std::string suffix =
        R"(,"path":"/home/u/Pictures/sofa.jpg","modelProfileId":"siglip2_base","thumbnailPath":null})";
    // The expected text is the shortest that reads back as the same float. Widening to double
    // first would give longer output: -0.33333334F would become -0.3333333432674408. JSON has no
    // notation for NaN or infinity, so those scores become null and the document stays parseable.
    const std::pair<float, const char*> cases[] = {
        {1.0F, "1.0"},
        {-0.33333334F, "-0.33333334"},
        {1e-7F, "1e-7"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& [score, text] : cases) {
        Asset asset = listed_asset();
        asset.matchScore = score;
        EXPECT_EQ(to_json(asset), prefix + text + suffix);
    }
}

TEST(RecordsJson, FolderSummaryAndRunStateRecords) {
    const SourceFolder folder{
        .id = "library-0123456789abcdef",
        .name = "Projects",
        .path = "/home/u/Projects",
        .sizeLabel = "Saved",
        .selected = true,
        .status = "ready",
        .discovered = 12,
        .indexed = 18446744073709551615ULL,
    };
    const IndexingSummary summary{
        .discovered = 1, .thumbnails = 2, .indexed = 3, .pending = 4, .errors = 5,
        .priorityStrategy = "Materials first", .isPaused = true};
    // Kept as separate strings because they are used twice: for the records on their own and as
    // parts of the run state below.
    const std::string folder_json =
        R"({"id":"library-0123456789abcdef","name":"Projects","path":"/home/u/Projects","sizeLabel":"Saved",)"
        R"("selected":true,"status":"ready","discovered":12,"indexed":18446744073709551615})";
    const std::string summary_json =
        R"({"discovered":1,"thumbnails":2,"indexed":3,"pending":4,"errors":5,)"
        R"("priorityStrategy":"Materials first","isPaused":true})";
    EXPECT_EQ(to_json(folder), folder_json);
    EXPECT_EQ(to_json(summary), summary_json);
    // The same folder is listed twice so that the comma between array elements is checked. The
    // surrounding object adds only its two keys around the text already verified.
    EXPECT_EQ(to_json(IndexingRunState{{folder, folder}, summary}),
              R"({"sourceFolders":[)" + folder_json + "," + folder_json + R"(],"indexingSummary":)" + summary_json +
                  "}");
    // Fixes the defaults of a summary nobody has filled in: zero counts, not paused, and a
    // priority strategy that is not empty.
    EXPECT_EQ(to_json(IndexingSummary{}),
              R"({"discovered":0,"thumbnails":0,"indexed":0,"pending":0,"errors":0,)"
              R"("priorityStrategy":"Recent projects first","isPaused":false})");
}

TEST(RecordsJson, EmbeddingRunSummaryWithAndWithoutOptionals) {
    // Only the status is set. The counts default to 0 and are written as numbers, while the two
    // optional fields become null, so a reader can tell "none" from "not known".
    EXPECT_EQ(to_json(EmbeddingIndexRunSummary{.status = "idle"}),
              R"({"attempted":0,"completed":0,"failed":0,"skipped":0,"modelProfileId":null,"status":"idle","reason":null})");
    // The counts again add up, 32 + 1 + 7 = 40, and both optionals now hold strings.
    EXPECT_EQ(to_json(EmbeddingIndexRunSummary{.attempted = 40,
                                               .completed = 32,
                                               .failed = 1,
                                               .skipped = 7,
                                               .modelProfileId = "siglip2_base",
                                               .status = "completed_with_errors",
                                               .reason = "1 image failed"}),
              R"({"attempted":40,"completed":32,"failed":1,"skipped":7,"modelProfileId":"siglip2_base",)"
              R"("status":"completed_with_errors","reason":"1 image failed"})");
}

TEST(RecordsJson, ErrorItemWritesEveryAbsentOptionalAsNull) {
    // Leaves libraryId, assetId and path unset; these are the three optional fields of the record.
    ErrorItem item{
        .id = "job:embedding:asset-1:siglip2_base:base-patch16-224:image",
        .stage = "embedding_image",
        .errorKind = "retry_exhausted",
        .message = "decode failed",
        .status = "open",
        .attempts = 3,
        .updatedAt = "2024-06-11 10:20:30",
    };
    EXPECT_EQ(to_json(item),
              R"({"id":"job:embedding:asset-1:siglip2_base:base-patch16-224:image","libraryId":null,"assetId":null,)"
              R"("path":null,"stage":"embedding_image","errorKind":"retry_exhausted","message":"decode failed",)"
              R"("status":"open","attempts":3,"updatedAt":"2024-06-11 10:20:30"})");
    // Fills the first and third optional but not the second. The null for assetId then sits
    // between two strings, which shows that each field is decided on its own and keeps its place.
    item.libraryId = "library-1";
    item.path = "/p/a.jpg";
    EXPECT_EQ(to_json(item),
              R"({"id":"job:embedding:asset-1:siglip2_base:base-patch16-224:image","libraryId":"library-1",)"
              R"("assetId":null,"path":"/p/a.jpg","stage":"embedding_image","errorKind":"retry_exhausted",)"
              R"("message":"decode failed","status":"open","attempts":3,"updatedAt":"2024-06-11 10:20:30"})");
}

TEST(RecordsJson, HistoryRecords) {
    // A text search carries the query and no reference image; the image search that follows is the
    // reverse. In both, the unused field stays in the output as null.
    EXPECT_EQ(to_json(RecentSearch{.id = "recent-search-1",
                                   .queryText = "oak table",
                                   .searchType = "text",
                                   .resultCount = 24,
                                   .lastUsedAt = "2024-06-11 10:20:30"}),
              R"({"id":"recent-search-1","queryText":"oak table","searchType":"text","referenceImagePath":null,)"
              R"("resultCount":24,"lastUsedAt":"2024-06-11 10:20:30"})");
    // The result count is left out here and must be written as its default, 0.
    EXPECT_EQ(to_json(RecentSearch{.id = "recent-search-2",
                                   .searchType = "image",
                                   .referenceImagePath = "/r.png",
                                   .lastUsedAt = "2024-06-11 10:20:31"}),
              R"({"id":"recent-search-2","queryText":null,"searchType":"image","referenceImagePath":"/r.png",)"
              R"("resultCount":0,"lastUsedAt":"2024-06-11 10:20:31"})");
    // The asset is nested as a complete object under its own key. Its expected text comes from
    // to_json, so this check covers only the wrapper and the order asset, source, viewedAt.
    EXPECT_EQ(to_json(RecentAssetView{listed_asset(), "search", "2024-06-11 10:20:32"}),
              R"({"asset":)" + to_json(listed_asset()) + R"(,"source":"search","viewedAt":"2024-06-11 10:20:32"})");
}

TEST(RecordsJson, ModelRecords) {
    // Uses real catalogue entries, so these literals change with the catalogue as well as with the
    // writers.
    const std::vector<ModelProfile> profiles = model_catalog::model_profiles();
    EXPECT_EQ(to_json(profiles.front()),
              R"({"id":"siglip2_base","providerType":"local_onnx","modelName":"google/siglip2-base-patch16-224",)"
              R"("modelVersion":"base-patch16-224","displayName":"Default Quality",)"
              R"("role":"MVP default text and image search","modalities":["text","image"],"enabledByDefault":true,)"
              R"("embeddingDim":768,"licenseSummary":"Apache-2.0","status":"active"})");
    // Position 3 is bge_vl_base, picked because it has no embedding dimension and lists three
    // modalities. If the catalogue order changes, the index must follow; at() throws if the list
    // is too short.
    EXPECT_EQ(to_json(profiles.at(3)),
              R"({"id":"bge_vl_base","providerType":"local_onnx_or_local_torch_spike","modelName":"BAAI/BGE-VL-base",)"
              R"("modelVersion":"base","displayName":"Advanced Composed Retrieval",)"
              R"("role":"Image plus text composed search","modalities":["text","image","image_text"],)"
              R"("enabledByDefault":false,"embeddingDim":null,"licenseSummary":"MIT","status":"research"})");
    // Position 5 is composed_retrieval, the route without a fallback profile; the first route,
    // checked next, has one.
    EXPECT_EQ(to_json(model_catalog::scenario_routes().at(5)),
              R"({"scenario":"composed_retrieval","label":"Composed retrieval","primaryProfile":"bge_vl_base",)"
              R"("fallbackProfile":null,"enabled":false})");
    EXPECT_EQ(to_json(model_catalog::scenario_routes().front()),
              R"({"scenario":"default_text_search","label":"Default text search","primaryProfile":"siglip2_base",)"
              R"("fallbackProfile":"nomic_v15","enabled":true})");
    // Passes the whole list to to_json, so the outer brackets and the separators come from the
    // writer and not from the test.
    EXPECT_EQ(to_json(model_catalog::runtime_providers()),
              R"([{"id":"cpu","label":"CPU","available":true},{"id":"directml","label":"DirectML","available":false},)"
              R"({"id":"cuda","label":"CUDA","available":false},{"id":"coreml","label":"CoreML","available":false}])");
    EXPECT_EQ(to_json(ModelRuntimeSettings{"nomic_v15", "cpu"}),
              R"({"selectedDefaultProfileId":"nomic_v15","selectedRuntimeProviderId":"cpu"})");
}

TEST(RecordsJson, RuntimeStatusWithAndWithoutDimension) {
    ModelRuntimeStatus status{
        .selectedProfileId = "siglip2_base",
        .modelName = "google/siglip2-base-patch16-224",
        .runtimeProviderId = "cpu",
        .modelAssetsDir = "/data/models/siglip2_base",
        .available = false,
        .status = "model_files_missing",
        .reason = "Missing model files",
        .embeddingDim = 768,
        .requiredFiles = {"model_manifest.json", "tokenizer.json"},
        .missingFiles = {"tokenizer.json"},
    };
    // The JSON key order follows the order of the fields in the record above, with the two file
    // lists last.
    EXPECT_EQ(to_json(status),
              R"({"selectedProfileId":"siglip2_base","modelName":"google/siglip2-base-patch16-224",)"
              R"("runtimeProviderId":"cpu","modelAssetsDir":"/data/models/siglip2_base","available":false,)"
              R"("status":"model_files_missing","reason":"Missing model files","embeddingDim":768,)"
              R"("requiredFiles":["model_manifest.json","tokenizer.json"],"missingFiles":["tokenizer.json"]})");
    // Empties the optional and both lists in the same object, so the two outputs differ only
    // there: the dimension turns into null, the lists into [].
    status.embeddingDim.reset();
    status.requiredFiles.clear();
    status.missingFiles.clear();
    EXPECT_EQ(to_json(status),
              R"({"selectedProfileId":"siglip2_base","modelName":"google/siglip2-base-patch16-224",)"
              R"("runtimeProviderId":"cpu","modelAssetsDir":"/data/models/siglip2_base","available":false,)"
              R"("status":"model_files_missing","reason":"Missing model files","embeddingDim":null,)"
              R"("requiredFiles":[],"missingFiles":[]})");
}

TEST(RecordsJson, InitialStateOfANewStateStartsWithFoldersAndEndsWithDatabaseStatus) {
    // Empty lists, a one-entry list and nested records are mixed on purpose; the state must keep
    // every key even when there is nothing to show under it.
    const InitialAppState state{
        .sourceFolders = {},
        .indexingSummary = IndexingSummary{},
        .modelProfiles = {},
        .scenarioRoutes = {},
        .runtimeProviders = {RuntimeProvider{"cpu", "CPU", true}},
        .selectedDefaultProfileId = "siglip2_base",
        .selectedRuntimeProviderId = "cpu",
        .databaseStatus =
            DatabaseStatus{
                .app_data_dir = "/d",
                .sqlite_path = "/d/holvenirai.sqlite3",
                .thumbnails_dir = "/d/thumbnails",
                .models_dir = "/d/models",
                .vector_store_dir = "/d/vectors",
                .applied_migrations = {"0001_initial", "0002_v1_operational_tables"},
            },
    };
    // The members of DatabaseStatus are in snake case but their JSON keys are in camel case:
    // app_data_dir is written as appDataDir. The written keys therefore cannot be taken straight
    // from the member names.
    EXPECT_EQ(to_json(state),
              R"({"sourceFolders":[],"indexingSummary":{"discovered":0,"thumbnails":0,"indexed":0,"pending":0,)"
              R"("errors":0,"priorityStrategy":"Recent projects first","isPaused":false},"modelProfiles":[],)"
              R"("scenarioRoutes":[],"runtimeProviders":[{"id":"cpu","label":"CPU","available":true}],)"
              R"("selectedDefaultProfileId":"siglip2_base","selectedRuntimeProviderId":"cpu",)"
              R"("databaseStatus":{"appDataDir":"/d","sqlitePath":"/d/holvenirai.sqlite3",)"
              R"("thumbnailsDir":"/d/thumbnails","modelsDir":"/d/models","vectorStoreDir":"/d/vectors",)"
              R"("appliedMigrations":["0001_initial","0002_v1_operational_tables"]}})");
}

TEST(RecordsJson, AnAbsentAnswerIsNull) {
    // An empty optional at the top level is the bare text null, not an empty string or an empty
    // object.
    EXPECT_EQ(to_json(std::optional<RecentAssetView>{}), "null");
    const RecentAssetView view{listed_asset(), "library", "2024-06-11 10:20:32"};
    // An optional that holds a value adds no wrapper: the text is the same as for the record
    // alone.
    EXPECT_EQ(to_json(std::optional<RecentAssetView>{view}), to_json(view));
}

TEST(RecordsJson, ListAnswersAreArraysInListOrder) {
    EXPECT_EQ(to_json(std::vector<Asset>{}), "[]");
    // A different id makes the two elements distinguishable, so swapped elements would fail the
    // comparison.
    Asset second = listed_asset();
    second.id = "asset-2";
    const std::string text = to_json(std::vector<Asset>{listed_asset(), second});
    EXPECT_EQ(text, "[" + to_json(listed_asset()) + "," + to_json(second) + "]");
}

TEST(RecordsJson, FolderNamesWithQuotesAndNonAsciiLettersRoundTrip) {
    // The name ends with a backslash followed by a newline, and it also contains quotes and
    // letters outside ASCII. The path repeats the quotes and accented letters without the control
    // character.
    SourceFolder folder{.id = "library-1", .name = "Ré \"Möbel\" 客厅\\\n", .path = "/x/Ré \"Möbel\""};
    const std::string text = to_json(folder);
    EXPECT_NE(text.find(R"("name":"Ré \"Möbel\" 客厅\\\n")"), std::string::npos) << text;
    auto document = json::Document::parse(text);
    // Must stop the test on failure, because the lines below dereference the parsed document. The
    // parser's error is printed as the message.
    ASSERT_TRUE(document.has_value()) << document.error();
    // Compares with the original field and not with a literal: escaping and parsing together have
    // to give back exactly the string that went in.
    EXPECT_EQ(document->root().find("name")->as_string(), folder.name);
    EXPECT_EQ(document->root().find("path")->as_string(), folder.path);
}

}  // namespace
}  // namespace quistal::models
