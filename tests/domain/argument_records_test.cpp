/*
 * Feeds JSON texts to the readers that turn command arguments into records, and checks the record
 * or the exact error message. Each test hands a table to check_rows, which parses a row, calls the
 * reader on the document's root and compares the outcome. Records can be written as an object with
 * named members or as an array in field order, and the tables cover both. The messages are
 * compared in full, so the wording and which fault is reported first are part of what is fixed
 * here.
 */
#include "domain/argument_records.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <variant>

namespace quistal::models {
namespace {

// One row: the JSON value handed to a reader and either the record it gives or its message.
template <typename Record>
struct Row {
    const char* json;
    // The alternative held decides the outcome: a Record means success, a const char* means
    // failure with that message. A bare literal therefore reads as an error, and a row expecting a
    // string has to spell out std::string.
    std::variant<Record, const char*> expected;
};

// The caller names Record, because it cannot be deduced from the braced rows; the reader's type is
// deduced.
template <typename Record, typename Reader>
void check_rows(Reader reader, std::initializer_list<Row<Record>> rows) {
    for (const Row<Record>& row : rows) {
        // The document is kept in a local so that it outlives the root the reader works on.
        auto document = json::Document::parse(row.json);
        // A row must be valid JSON, since the readers see only parsed values. A failed ASSERT ends
        // the table, so the rows after it are not tried.
        ASSERT_TRUE(document.has_value()) << row.json;
        const auto read = reader(document->root());
        if (const auto* record = std::get_if<Record>(&row.expected)) {
            ASSERT_TRUE(read.has_value()) << row.json << " -> " << read.error();
            // Compares with == inside EXPECT_TRUE, so the failure text is the row's JSON and not
            // the two records.
            EXPECT_TRUE(*read == *record) << row.json;
        } else {
            ASSERT_FALSE(read.has_value()) << row.json;
            EXPECT_EQ(read.error(), std::get<const char*>(row.expected)) << row.json;
        }
    }
}

TEST(SearchFiltersReader, AcceptsBothFormsAndNamesTheFirstFault) {
    using R = SearchFilters;
    // In the array form kinds comes first and tags second. Unknown members such as "extra" are
    // ignored. With both keys missing, kinds is named, the first in field order. Too short and too
    // long arrays get different messages, but a bad element is reported before an excess one, as
    // in the last row.
    check_rows<R>(read_search_filters, {
        {R"({"kinds":[],"tags":[]})", R{}},
        {R"({"tags":["oak"],"kinds":["image","photo"],"extra":12})", R{{"image", "photo"}, {"oak"}}},
        {R"([["image"],[]])", R{{"image"}, {}}},
        {R"({"kinds":[]})", "missing field `tags`"},
        {R"({"tags":[]})", "missing field `kinds`"},
        {R"({})", "missing field `kinds`"},
        {R"({"kinds":null,"tags":[]})", "invalid type: null, expected a sequence"},
        {R"({"kinds":["a",1],"tags":[]})", "invalid type: integer `1`, expected a string"},
        {R"({"kinds":"image","tags":[]})", R"(invalid type: string "image", expected a sequence)"},
        // Members are checked in key order before required keys: "tags" fails before "kinds" is missed.
        {R"({"tags":{}})", "invalid type: map, expected a sequence"},
        {R"("image")", R"(invalid type: string "image", expected struct SearchFilters)"},
        {R"(null)", "invalid type: null, expected struct SearchFilters"},
        {R"(true)", "invalid type: boolean `true`, expected struct SearchFilters"},
        {R"(3)", "invalid type: integer `3`, expected struct SearchFilters"},
        {R"([[]])", "invalid length 1, expected struct SearchFilters with 2 elements"},
        {R"([])", "invalid length 0, expected struct SearchFilters with 2 elements"},
        {R"([[],[],[]])", "invalid length 3, expected fewer elements in array"},
        {R"([[],"x",[]])", R"(invalid type: string "x", expected a sequence)"},
    });
}

TEST(SearchOptionsReader, AcceptsBothFormsAndNamesTheFirstFault) {
    using R = SearchOptions;
    // For the two optional texts null and absence mean the same, while allowCloudRerank must be
    // present and a real boolean: null and 1 are refused. Keys match by exact case, so
    // "AllowCloudRerank" is an unknown member and the required one counts as missing.
    check_rows<R>(read_search_options, {
        {R"({"allowCloudRerank":false})", R{}},
        {R"({"scenario":null,"profileIdOverride":null,"allowCloudRerank":true})",
         R{std::nullopt, std::nullopt, true}},
        {R"({"scenario":"fast_indexing","profileIdOverride":"nomic_v15","allowCloudRerank":false,"extra":1})",
         R{"fast_indexing", "nomic_v15", false}},
        // Texts are taken as they are.
        {R"({"scenario":"  Fast ","allowCloudRerank":false})", R{"  Fast ", std::nullopt, false}},
        {R"({})", "missing field `allowCloudRerank`"},
        {R"({"scenario":"x"})", "missing field `allowCloudRerank`"},
        // "allowCloudRerank" sorts before "scenario".
        {R"({"scenario":5,"allowCloudRerank":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
        {R"({"scenario":5})", "invalid type: integer `5`, expected a string"},
        {R"({"profileIdOverride":[],"allowCloudRerank":true})", "invalid type: sequence, expected a string"},
        {R"({"allowCloudRerank":null})", "invalid type: null, expected a boolean"},
        {R"({"allowCloudRerank":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"AllowCloudRerank":true})", "missing field `allowCloudRerank`"},
        {R"([null,null,false])", R{}},
        {R"(["default_text_search",null,true])", R{"default_text_search", std::nullopt, true}},
        {R"([null,null])", "invalid length 2, expected struct SearchOptions with 3 elements"},
        {R"([null,null,false,1])", "invalid length 4, expected fewer elements in array"},
        // In the array form elements are read before the extra one is noticed.
        {R"([null,null,2,1])", "invalid type: integer `2`, expected a boolean"},
        {R"("x")", R"(invalid type: string "x", expected struct SearchOptions)"},
    });
}

TEST(AddLibraryOptionsReader, AcceptsBothFormsAndNamesTheFirstFault) {
    using R = AddLibraryOptions;
    // A member of the wrong type outranks a missing one: the row with 1.5 also lacks two flags,
    // yet the number is reported. The order of an object's members does not matter, as the second
    // row shows, but an array must give the strategy first and then the three flags.
    check_rows<R>(read_add_library_options, {
        {R"({"priorityStrategy":null,"skipDuplicates":true,"ignoreTinyImages":false,"lowPowerMode":true})",
         R{std::nullopt, true, false, true}},
        {R"({"lowPowerMode":false,"ignoreTinyImages":true,"skipDuplicates":false,"priorityStrategy":"Balanced"})",
         R{"Balanced", false, true, false}},
        {R"({"ignoreTinyImages":false,"lowPowerMode":false})", "missing field `skipDuplicates`"},
        {R"({"skipDuplicates":false,"lowPowerMode":false})", "missing field `ignoreTinyImages`"},
        {R"({"skipDuplicates":false,"ignoreTinyImages":false})", "missing field `lowPowerMode`"},
        {R"({"priorityStrategy":1.5,"skipDuplicates":false})", "invalid type: floating point `1.5`, expected a string"},
        {R"(["Small files first",true,true,true])", R{"Small files first", true, true, true}},
        {R"([null,true,true])", "invalid length 3, expected struct AddLibraryOptions with 4 elements"},
        {R"(false)", "invalid type: boolean `false`, expected struct AddLibraryOptions"},
    });
}

TEST(ModelRuntimeSettingsUpdateReader, AnEmptyObjectChangesNothing) {
    using R = ModelRuntimeSettingsUpdate;
    // An object may omit both members, whereas an array must hold both places, with null for a
    // setting to leave alone. A bare null is not taken as an empty update.
    check_rows<R>(read_model_runtime_settings_update, {
        {R"({})", R{}},
        {R"({"selectedDefaultProfileId":"nomic_v15"})", R{"nomic_v15", std::nullopt}},
        {R"({"selectedDefaultProfileId":null,"selectedRuntimeProviderId":"cuda"})", R{std::nullopt, "cuda"}},
        {R"([null,"cpu"])", R{std::nullopt, "cpu"}},
        {R"(["cpu"])", "invalid length 1, expected struct ModelRuntimeSettingsUpdate with 2 elements"},
        {R"({"selectedRuntimeProviderId":false})", "invalid type: boolean `false`, expected a string"},
        {R"(null)", "invalid type: null, expected struct ModelRuntimeSettingsUpdate"},
    });
}

TEST(ModelRouteUpdateReader, AnAbsentFallbackReadsAsNone) {
    using R = ModelRouteUpdate;
    // The fallback may be left out of an object but not out of an array. In ["a","b",true] the
    // flag lands in the fallback's place, so the complaint is about its type and comes before the
    // length of 3 is noticed.
    check_rows<R>(read_model_route_update, {
        {R"({"scenario":"fast_indexing","primaryProfileId":"nomic_v15","enabled":true})",
         R{"fast_indexing", "nomic_v15", std::nullopt, true}},
        {R"({"scenario":"a","primaryProfileId":"b","fallbackProfileId":"c","enabled":false})", R{"a", "b", "c", false}},
        {R"(["a","b",null,true])", R{"a", "b", std::nullopt, true}},
        {R"({"primaryProfileId":"b","enabled":true})", "missing field `scenario`"},
        {R"({"scenario":"a","enabled":true})", "missing field `primaryProfileId`"},
        {R"({"scenario":"a","primaryProfileId":"b"})", "missing field `enabled`"},
        {R"({"scenario":null,"primaryProfileId":"b","enabled":true})", "invalid type: null, expected a string"},
        {R"(["a","b",null])", "invalid length 3, expected struct ModelRouteUpdate with 4 elements"},
        // The positional form does not skip an optional field.
        {R"(["a","b",true])", "invalid type: boolean `true`, expected a string"},
    });
}

TEST(ModelRouteUpdateListReader, ReadsElementsInOrderAndStopsAtTheFirstFault) {
    using R = std::vector<ModelRouteUpdate>;
    // Object and array forms may be mixed within one list. In the faulty list the second element
    // lacks its profile, so the 7 after it is not reported and the good first element is not
    // returned. A single update outside a list is refused.
    check_rows<R>(read_model_route_updates, {
        {R"([])", R{}},
        {R"([{"scenario":"a","primaryProfileId":"b","enabled":true},["c","d","e",false]])",
         R{{"a", "b", std::nullopt, true}, {"c", "d", "e", false}}},
        {R"([{"scenario":"a","primaryProfileId":"b","enabled":true},{"scenario":"c"},7])",
         "missing field `primaryProfileId`"},
        {R"({"scenario":"a","primaryProfileId":"b","enabled":true})", "invalid type: map, expected a sequence"},
        {R"(null)", "invalid type: null, expected a sequence"},
    });
}

TEST(CountReader, AcceptsOnlyIntegersFromZeroToTheLargest64BitValue) {
    using R = std::uint64_t;
    // Plain numbers are wrapped as R{60} because the variant does not accept a narrowing
    // conversion from int. The largest value is 2^64 - 1; one more, 18446744073709551616, is held
    // as floating point and is refused under that type. Being whole is not enough: 2.0 and 1e3 are
    // refused for how they are written.
    check_rows<R>(read_count, {
        {"0", R{0}},
        {"-0", R{0}},
        {"60", R{60}},
        {"9223372036854775808", R{9223372036854775808ULL}},
        {"18446744073709551615", std::numeric_limits<R>::max()},
        {"-1", "invalid value: integer `-1`, expected u64"},
        {"-9223372036854775808", "invalid value: integer `-9223372036854775808`, expected u64"},
        {"2.5", "invalid type: floating point `2.5`, expected u64"},
        {"2.0", "invalid type: floating point `2.0`, expected u64"},
        {"1e3", "invalid type: floating point `1000.0`, expected u64"},
        {"18446744073709551616", "invalid type: floating point `18446744073709551616.0`, expected u64"},
        {"\"5\"", R"(invalid type: string "5", expected u64)"},
        {"null", "invalid type: null, expected u64"},
        {"[1]", "invalid type: sequence, expected u64"},
    });
}

TEST(PlainValueReaders, TextsListsAndFlags) {
    // Text is neither trimmed nor changed in case, and the empty string is valid.
    check_rows<std::string>(read_text, {
        {R"("  Mixed Case  ")", std::string("  Mixed Case  ")},
        {R"("")", std::string()},
        {R"(1)", "invalid type: integer `1`, expected a string"},
        {R"(null)", "invalid type: null, expected a string"},
    });
    using L = std::vector<std::string>;
    // Duplicates and order are kept, and one bad element refuses the whole list.
    check_rows<L>(read_text_list, {
        {R"(["a","a","b"])", L{"a", "a", "b"}},
        {R"([])", L{}},
        {R"(["a",null])", "invalid type: null, expected a string"},
        {R"({"0":"a"})", "invalid type: map, expected a sequence"},
    });
    // Only the JSON words count as flags, so 0 does not stand for false.
    check_rows<bool>(read_flag, {
        {"true", true},
        {"false", false},
        {"0", "invalid type: integer `0`, expected a boolean"},
    });
}

TEST(PathReaders, RefuseANulByteAnywhereInAPath) {
    // The message leaves out the path, so it is the same for a single path and for one inside a
    // list.
    constexpr const char* kNul = "invalid value: a path containing a NUL byte, expected a path without NUL bytes";
    check_rows<std::string>(read_path, {
        {R"("/photos/a b'c\".jpg")", std::string("/photos/a b'c\".jpg")},
        {R"("/photos/a.jpg\u0000.png")", kNul},
        {R"("\u0000")", kNul},
        {R"(7)", "invalid type: integer `7`, expected a string"},
    });
    using L = std::vector<std::string>;
    // The NUL sits in the second path, which shows that the check reaches past the first element.
    // A value that is no list still gets the ordinary type message.
    check_rows<L>(read_path_list, {
        {R"(["/a","/b"])", L{"/a", "/b"}},
        {R"(["/a","/b\u0000/c"])", kNul},
        {R"("/a")", "invalid type: string \"/a\", expected a sequence"},
    });
}

}  // namespace
}  // namespace quistal::models
