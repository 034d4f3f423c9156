// The state, settings and history commands, called through the command table on a real
// catalogue.
#include <gtest/gtest.h>

#include <string>

#include "catalog/settings.h"
#include "catalog/summary.h"
#include "command_table_fixture.h"
#include "domain/records_json.h"
#include "platform/json/json_reader.h"

namespace quistal::commands::testing {
namespace {

// The member `key` of a JSON object answer, as compact text of a string or integer.
std::string member(const std::string& answer, std::string_view key) {
    auto document = json::Document::parse(answer);
    // Trouble comes back as marked text instead of a thrown error, so the EXPECT_EQ that reads it
    // fails and prints the answer it got, such as an error message that is not JSON.
    if (!document) return "<not JSON: " + answer + ">";
    const auto value = document->root().find(key);
    // An absent member and a JSON null stay apart, so a test that expects "null" also proves that
    // the answer carries the key.
    if (!value) return "<absent>";
    if (value->is_string()) return std::string(value->as_string());
    if (value->is_null()) return "null";
    if (value->is_bool()) return value->as_bool() ? "true" : "false";
    // Numbers of another kind, arrays and objects fall through to "<other>".
    if (value->kind() == json::Kind::Int) return std::to_string(value->as_int());
    return "<other>";
}

class StateCommandsTest : public CommandTableTest {};

TEST_F(StateCommandsTest, InitialStateReplacesInMemoryScanMarksWithTheCataloguesView) {
    add_library("library-1", "Photos", "/photos");
    // The marks start from the catalogue's own view, so that only the two fields changed below can
    // differ from what a reload finds.
    models::IndexingRunState marked = *db::load_indexing_run_state(sqlite_path(), "Materials first");
    ASSERT_EQ(marked.sourceFolders.size(), 1U);
    // Taken before the mark overwrites it, because the reload is expected to bring this status
    // back.
    const std::string catalogue_status = marked.sourceFolders[0].status;
    marked.sourceFolders[0].status = "indexing";
    marked.sourceFolders[0].sizeLabel = "Scanning";
    // The pause has to come after the replacement, which replaces the whole summary and the pause
    // flag with it.
    state().replace_indexing_state(marked);
    state().set_indexing_paused(true, true);

    // The command must run before the snapshot. Finding its answer equal to a snapshot taken
    // afterwards shows that the reloaded view was stored in the state and not merely sent to the
    // caller.
    const std::string answer = ok("app_get_initial_state");
    const models::InitialAppState now = state().snapshot(status_);
    EXPECT_EQ(answer, models::to_json(now));
    EXPECT_FALSE(now.indexingSummary.isPaused);
    // The strategy differs from the built-in "Recent projects first", so a reload that fell back
    // to the default would show here.
    EXPECT_EQ(now.indexingSummary.priorityStrategy, "Materials first");
    EXPECT_EQ(now.sourceFolders[0].status, catalogue_status);
    EXPECT_NE(now.sourceFolders[0].sizeLabel, "Scanning");
    EXPECT_NE(answer.find(R"("databaseStatus":{"appDataDir":)"), std::string::npos);
}

TEST_F(StateCommandsTest, AFailedReloadIsTheAnswerAndLeavesTheStateAlone) {
    models::IndexingRunState kept;
    // The catalogue has no such library, so a reload that went through would drop this folder.
    kept.sourceFolders.push_back(models::SourceFolder{.id = "library-kept", .name = "Kept", .status = "indexing"});
    state().replace_indexing_state(kept);
    // Without the table the reload's query fails, and SQLite's own message is the expected answer.
    exec("DROP TABLE libraries");
    check_rows({{"app_get_initial_state", "{}", Err{"no such table: libraries"}}});
    EXPECT_EQ(state().indexing_run_state(), kept);
}

TEST_F(StateCommandsTest, RuntimeSettingsAreCheckedStoredTogetherAndThenSelected) {
    // The rows share one database and one state, so their order counts. The empty update shows the
    // defaults, the second row selects nomic_v15, and the three refused rows must leave that
    // choice standing for the checks below. The array form gives the profile first and the
    // provider second.
    check_rows({
        {"settings_update_model_runtime", R"({"update":{}})",
         Ok{R"({"selectedDefaultProfileId":"siglip2_base","selectedRuntimeProviderId":"cpu"})"}},
        {"settings_update_model_runtime", R"({"update":{"selectedDefaultProfileId":"nomic_v15"}})",
         Ok{R"({"selectedDefaultProfileId":"nomic_v15","selectedRuntimeProviderId":"cpu"})"}},
        {"settings_update_model_runtime", R"({"update":["Nomic_v15",null]})", Err{"unknown model profile: Nomic_v15"}},
        {"settings_update_model_runtime", R"({"update":{"selectedRuntimeProviderId":"gpu "}})",
         Err{"unknown runtime provider: gpu "}},
        // The profile is checked first.
        {"settings_update_model_runtime",
         R"({"update":{"selectedDefaultProfileId":"x","selectedRuntimeProviderId":"y"}})",
         Err{"unknown model profile: x"}},
    });
    // The stored pair and the selection in memory are read separately, since an update has to
    // reach both.
    EXPECT_EQ(*db::load_runtime_settings(sqlite_path()), (models::ModelRuntimeSettings{"nomic_v15", "cpu"}));
    EXPECT_EQ(state().snapshot(status_).selectedDefaultProfileId, "nomic_v15");
}

TEST_F(StateCommandsTest, ASettingsWriteThatFailsStoresNeitherIdAndKeepsTheSelection) {
    // The trigger refuses the provider's row alone. The update below names only a profile and
    // still fails, so the provider is written along with it; the profile's row must then be undone
    // too, which needs both writes to stand or fall together.
    exec("CREATE TRIGGER refuse_provider BEFORE UPDATE ON settings WHEN NEW.key = 'selected_runtime_provider_id' "
         "BEGIN SELECT RAISE(ABORT, 'provider refused'); END");
    check_rows({{"settings_update_model_runtime", R"({"update":{"selectedDefaultProfileId":"nomic_v15"}})",
                 Err{"provider refused"}}});
    EXPECT_EQ(*db::load_runtime_settings(sqlite_path()), (models::ModelRuntimeSettings{"siglip2_base", "cpu"}));
    // The selection in memory must not run ahead of the database: a refused write leaves the old
    // profile selected.
    EXPECT_EQ(state().snapshot(status_).selectedDefaultProfileId, "siglip2_base");
}

class HistoryCommandsTest : public CommandTableTest {};

TEST_F(HistoryCommandsTest, RepeatingASearchRefreshesItsOneRow) {
    const std::string first =
        ok("history_record_recent_search", R"({"queryText":"sofa","searchType":"text","resultCount":3})");
    // The same search in another guise: blanks and a tab around the text, and an explicit null
    // where the first call left the path out. Both calls have to arrive at the same row, hence the
    // same id.
    const std::string again = ok("history_record_recent_search",
                                 R"({"queryText":"  sofa\t","searchType":"text","referenceImagePath":null,)"
                                 R"("resultCount":18446744073709551615})");
    EXPECT_EQ(member(again, "id"), member(first, "id"));
    EXPECT_EQ(member(again, "queryText"), "sofa");
    // The count sent is 2^64 - 1, while an SQLite integer ends at 2^63 - 1, so the count is held
    // at that limit instead of wrapping to -1.
    EXPECT_EQ(member(again, "resultCount"), "9223372036854775807");

    // Another type, another letter case, and a blank search are rows of their own.
    ok("history_record_recent_search", R"({"queryText":"sofa","searchType":"image","resultCount":1})");
    ok("history_record_recent_search", R"({"queryText":"Sofa","searchType":"text","resultCount":1})");
    const std::string blank =
        ok("history_record_recent_search", R"({"queryText":"   ","searchType":"text","resultCount":0})");
    // Text made of blanks alone is answered as null, not as an empty string.
    EXPECT_EQ(member(blank, "queryText"), "null");
    EXPECT_EQ(member(blank, "referenceImagePath"), "null");
    // Four rows: "sofa" as text, "sofa" as image, "Sofa" and the blank search. The repeated "sofa"
    // adds none.
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_searches"), 4);

    // A limit of 0 still lists one row, so zero means neither "none" nor "no limit".
    auto one = json::Document::parse(ok("history_list_recent_searches", R"({"limit":0})"));
    EXPECT_EQ(one->root().size(), 1U);
    auto all = json::Document::parse(ok("history_list_recent_searches", R"({"limit":500})"));
    EXPECT_EQ(all->root().size(), 4U);
}

TEST_F(HistoryCommandsTest, OnlyListedImagesAreRecordedAsViewed) {
    add_library("library-1", "Photos", "/photos");
    // A removed library keeps its row, so asset-gone exists and has a location but is not listed.
    add_library("library-gone", "Gone", "/gone", "removed");
    add_asset("asset-live", "chair.jpg");
    add_location("asset-live", "library-1", "/photos/chair.jpg");
    add_asset("asset-gone", "lamp.jpg");
    add_location("asset-gone", "library-gone", "/gone/lamp.jpg");

    // A view of an unlisted image is answered with null and not with an error.
    check_rows({{"history_record_asset_view", R"({"assetId":"asset-gone","source":"grid"})", Ok{"null"}}});
    ok("history_record_asset_view", R"({"assetId":"asset-live","source":"grid"})");
    // The second view of the same image updates its row: the count below stays at 1 and the source
    // turns from "grid" to "search".
    const std::string view = ok("history_record_asset_view", R"({"assetId":"asset-live","source":"search"})");
    EXPECT_EQ(member(view, "source"), "search");
    EXPECT_NE(view.find(R"("asset":{"id":"asset-live","fileName":"chair.jpg")"), std::string::npos) << view;
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM recent_asset_views"), 1);

    const std::string listed = ok("history_list_recent_asset_views", "{}");
    // Comparing the whole text shows that the list writes a view just as the recording command
    // did, and that the refused view of asset-gone left nothing behind.
    EXPECT_EQ(listed, "[" + view + "]");
}

}  // namespace
}  // namespace quistal::commands::testing
