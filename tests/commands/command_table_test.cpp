// The command table's own behaviour: names, argument reading with its texts, managed objects,
// and the rows it answers itself.
#include "commands/command_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/listings.h"
#include "command_table_fixture.h"
#include "domain/records_json.h"

namespace quistal::commands::testing {
namespace {

// The vectors are compared element by element, so a new, renamed or moved command has to be
// changed at the same position here.
TEST(CommandNames, AreTheThirtyOneCommandsInThePagesOrder) {
    const std::vector<std::string_view> expected{
        "app_get_initial_state", "library_choose_folders", "library_list_assets",
        "library_remove_folder_index", "library_clean_missing_assets", "library_relocate_folder",
        "library_rescan_folder", "history_list_recent_searches", "history_record_recent_search",
        "history_list_recent_asset_views", "history_record_asset_view", "errors_list", "errors_resolve",
        "errors_retry", "errors_remove_assets", "indexing_start", "indexing_pause", "indexing_resume",
        "indexing_rebuild_selected", "indexing_embed_missing", "indexing_embed_pause", "indexing_embed_resume",
        "indexing_embed_cancel", "models_probe_runtime", "search_text", "search_image",
        "settings_update_model_runtime", "settings_update_model_routes", "app_reveal_path",
        "asset_reveal_in_folder", "asset_copy_path"};
    const auto names = command_names();
    EXPECT_EQ(std::vector<std::string_view>(names.begin(), names.end()), expected);
}

// Lookup is exact: a capital letter, a trailing space or an empty name is enough to miss. The
// unknown name is put into the text untouched, which is why the second message has two spaces
// before "not". The last row shows that the same table does answer the exact name.
TEST_F(CommandTableTest, UnknownNamesAreNotFoundAndRepeatedAsSent) {
    check_rows({
        {"App_get_initial_state", "{}", Err{"Command App_get_initial_state not found"}},
        {"errors_list ", "{}", Err{"Command errors_list  not found"}},
        {"", "{}", Err{"Command  not found"}},
        {"errors_list", "{}", Ok{"[]"}},
    });
    // `invoke_handler` takes arguments that are already parsed, and shows an unknown name by a
    // result without a value.
    const json::Document payload = *json::Document::parse("{}");
    EXPECT_FALSE(table_.invoke_handler("ERRORS_LIST", payload.root()).has_value());
}

TEST_F(CommandTableTest, MalformedArgumentsAreRefusedWithTheFirstFailingKey) {
    constexpr const char* kNul =
        "invalid value: a path containing a NUL byte, expected a path without NUL bytes";
    // Each text names the key first and the cause after it. An array in place of the object counts
    // as having no keys, while an explicit null for a required key is a wrong type and not a
    // missing key. For `limit`, -1 is an invalid value but 2.5 an invalid type. Where `limit` is
    // 10 and `offset` is a string, the good key is passed over and `offset` is blamed.
    check_rows({
        {"errors_retry", "{}",
         Err{"invalid args `ids` for command `errors_retry`: command errors_retry missing required key ids"}},
        {"errors_retry", "[]",
         Err{"invalid args `ids` for command `errors_retry`: command errors_retry missing required key ids"}},
        {"errors_retry", R"({"ids":null})",
         Err{"invalid args `ids` for command `errors_retry`: invalid type: null, expected a sequence"}},
        {"library_list_assets", R"({"limit":-1})",
         Err{"invalid args `limit` for command `library_list_assets`: invalid value: integer `-1`, expected u64"}},
        {"library_list_assets", R"({"limit":2.5})",
         Err{"invalid args `limit` for command `library_list_assets`: invalid type: floating point `2.5`, "
             "expected u64"}},
        {"library_list_assets", R"({"limit":10,"offset":"3"})",
         Err{"invalid args `offset` for command `library_list_assets`: invalid type: string \"3\", expected u64"}},
        {"history_record_recent_search", R"({"queryText":"sofa","searchType":"text"})",
         Err{"invalid args `resultCount` for command `history_record_recent_search`: command "
             "history_record_recent_search missing required key resultCount"}},
        // `filters` is read before `limit`, `offset` and `options`, which are all malformed here.
        {"search_text", R"({"query":"sofa","limit":-1,"offset":-1,"options":7})",
         Err{"invalid args `filters` for command `search_text`: command search_text missing required key "
             "filters"}},
        {"settings_update_model_runtime", R"({"update":{"selectedDefaultProfileId":3}})",
         Err{"invalid args `update` for command `settings_update_model_runtime`: invalid type: integer `3`, "
             "expected a string"}},
        // Every argument that names a file refuses a NUL byte before anything is touched.
        {"app_reveal_path", R"({"path":"/etc/passwd\u0000.jpg"})",
         Err{std::string("invalid args `path` for command `app_reveal_path`: ") + kNul}},
        {"search_image", R"({"imagePath":"/tmp/a\u0000b.png","filters":{"kinds":[],"tags":[]}})",
         Err{std::string("invalid args `imagePath` for command `search_image`: ") + kNul}},
        {"library_choose_folders", R"({"paths":["/photos","/x\u0000"],"options":{}})",
         Err{std::string("invalid args `paths` for command `library_choose_folders`: ") + kNul}},
        {"library_relocate_folder", R"({"libraryId":"library-1","newPath":"\u0000"})",
         Err{std::string("invalid args `newPath` for command `library_relocate_folder`: ") + kNul}},
        {"history_record_recent_search",
         R"({"searchType":"image","referenceImagePath":"/a\u0000","resultCount":1})",
         Err{std::string("invalid args `referenceImagePath` for command `history_record_recent_search`: ") +
             kNul}},
    });
    // None of the refused calls reached a body.
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_searches"), 0);
    // One refused call listed "/photos" ahead of the path with the NUL byte; a count of zero shows
    // that the good path wasn't added on its own.
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM libraries"), 0);
    EXPECT_TRUE(app_.thread_names().empty());
}

// For an optional key, null and absence must give the same answer, so the full listing without
// arguments serves as the yardstick.
TEST_F(CommandTableTest, OptionalKeysMayBeNullAndUnknownKeysAreIgnored) {
    add_library("library-1", "Photos", "/photos");
    for (int i = 0; i < 3; ++i) {
        const std::string id = "asset-" + std::to_string(i);
        // The seconds run from 00 to 02, so no two images share a timestamp.
        add_asset(id, "photo-" + std::to_string(i) + ".jpg", "jpg", "2024-01-01 00:00:0" + std::to_string(i));
        add_location(id, "library-1", "/photos/photo-" + std::to_string(i) + ".jpg");
    }
    const std::string all = ok("library_list_assets");
    EXPECT_EQ(ok("library_list_assets", R"({"limit":null,"offset":null})"), all);
    EXPECT_EQ(ok("library_list_assets", R"({"extra":{"anything":[1,2]},"limit":null})"), all);
    // The expected page is cut from the unpaged list: limit 1 and offset 1 leave just `listed[1]`.
    // The test therefore holds whatever order the catalogue uses.
    const auto listed = *db::load_assets(sqlite_path(), std::nullopt, std::nullopt);
    // Stops the test before `listed[1]` is read from a shorter list.
    ASSERT_EQ(listed.size(), 3U);
    EXPECT_EQ(ok("library_list_assets", R"({"limit":1,"offset":1})"),
              models::to_json(std::vector<models::Asset>{listed[1]}));
    // The rebuild answers the number of ids sent, repeats included and without asking whether they
    // exist: "a", "a", "b" give 3. `ids` is no key of that command, so its wrong type goes
    // unnoticed. A copied path comes back as a JSON string, quotes included, and an array passes
    // as arguments where no key is required.
    check_rows({
        {"indexing_rebuild_selected", R"({"assetIds":["a","a","b"]})", Ok{"3"}},
        {"indexing_rebuild_selected", R"({"assetIds":[],"ids":7})", Ok{"0"}},
        {"asset_copy_path", R"({"assetId":"asset-1"})", Ok{"\"/photos/photo-1.jpg\""}},
        {"asset_copy_path", R"({"assetId":"nothing"})", Err{"asset path not found"}},
        {"errors_list", R"({"limit":null})", Ok{"[]"}},
        {"history_list_recent_searches", "[1,2]", Ok{"[]"}},
    });
    // The rebuild calls with made-up ids neither added nor removed an image.
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM assets"), 3);
}

// The second update names a route that is not known, which must not fail the call or hold back the
// first update.
TEST_F(CommandTableTest, RoutesAndTheRuntimeProbeAnswerValuesInAnyState) {
    const auto routes = ok("settings_update_model_routes",
                           R"({"updates":[{"scenario":"fast_indexing","primaryProfileId":"siglip2_base",)"
                           R"("enabled":true},{"scenario":"no_such_route","primaryProfileId":"x","enabled":true}]})");
    // Comparing with a fresh snapshot shows that the change was stored in the state and not merely
    // echoed.
    EXPECT_EQ(routes, models::to_json(state().snapshot(status_).scenarioRoutes));
    // The object is matched as text, so the order of its keys is checked along with the values.
    EXPECT_NE(routes.find(R"({"scenario":"fast_indexing","label":"Fast indexing","primaryProfile":"siglip2_base",)"
                          R"("fallbackProfile":null,"enabled":true})"),
              std::string::npos)
        << routes;

    // No model files are installed: the probe still answers, naming what is missing.
    const std::string probe = ok("models_probe_runtime");
    EXPECT_NE(probe.find(R"("selectedProfileId":"siglip2_base")"), std::string::npos) << probe;
    EXPECT_NE(probe.find(R"("available":false,"status":"model_files_missing")"), std::string::npos) << probe;

    // No run has been started here, and the pause, resume and cancel commands still answer a
    // value, not an error.
    for (std::string_view command : {"indexing_pause", "indexing_resume", "indexing_embed_pause",
                                     "indexing_embed_resume", "indexing_embed_cancel"}) {
        EXPECT_TRUE(call(command).has_value()) << command;
    }
}

// Arguments are read first and managed objects looked up second. That is why `errors_retry`
// without `ids` complains about the key, while with an empty list it gets as far as the missing
// `databaseStatus`.
TEST_F(CommandTableTest, AMissingManagedObjectIsNamedAfterTheArgumentsAreRead) {
    // Holds the application state and nothing else, so a command that needs only that, such as
    // `indexing_rebuild_selected`, still works and answers 1.
    ManagedObjects only_state;
    only_state.manage_app_state();
    const CommandTable table(app_, only_state);
    check_rows_on(table, {
        {"app_get_initial_state", "{}",
         Err{"command app_get_initial_state needs `databaseStatus` (DatabaseStatus), which is not under "
             "management"}},
        {"errors_retry", R"({"ids":[]})",
         Err{"command errors_retry needs `databaseStatus` (DatabaseStatus), which is not under management"}},
        {"errors_retry", "{}",
         Err{"invalid args `ids` for command `errors_retry`: command errors_retry missing required key ids"}},
        {"indexing_embed_cancel", "{}",
         Err{"command indexing_embed_cancel needs `embeddingControl` (EmbeddingControl), which is not under "
             "management"}},
        {"indexing_rebuild_selected", R"({"assetIds":["a"]})", Ok{"1"}},
    });
    // Without even the application state, the update of the routes fails although its list is
    // valid and empty.
    ManagedObjects nothing;
    check_rows_on(CommandTable(app_, nothing), {
        {"settings_update_model_routes", R"({"updates":[]})",
         Err{"command settings_update_model_routes needs `state` (AppState), which is not under management"}},
    });
}

// The first `manage` call for a kind returns true; later ones return false and leave the held
// object alone, so pointers already handed out stay valid.
TEST(ManagedObjectsTest, EachKindIsPutOnceAndKeepsTheFirst) {
    ManagedObjects managed;
    EXPECT_EQ(managed.app_state(), nullptr);
    EXPECT_TRUE(managed.manage_app_state());
    // The address is kept to show that the second call didn't put a new state in its place.
    state::AppState* first = managed.app_state();
    EXPECT_FALSE(managed.manage_app_state());
    EXPECT_EQ(managed.app_state(), first);

    // The two folder names differ only to tell which of the objects was kept.
    EXPECT_TRUE(managed.manage(models::DatabaseStatus{.app_data_dir = "/first"}));
    EXPECT_FALSE(managed.manage(models::DatabaseStatus{.app_data_dir = "/second"}));
    EXPECT_EQ(managed.database_status()->app_data_dir, "/first");

    // The gate handed out is the managed one: a run begun through it is seen through the other.
    const indexing::EmbeddingControl control;
    EXPECT_TRUE(managed.manage(control));
    // Had this fresh control replaced the first one, its gate would be open and the last check
    // would see a second run start.
    EXPECT_FALSE(managed.manage(indexing::EmbeddingControl()));
    // Begun on the local object, not on the managed one: copies of a control share one gate.
    EXPECT_TRUE(control.begin_run().started);
    EXPECT_FALSE(managed.embedding_control()->begin_run().started);
}

}  // namespace
}  // namespace quistal::commands::testing
