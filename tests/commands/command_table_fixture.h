// The command table over a real data folder: a catalogue made by `db::initialize`, every managed
// object in place, and an application handle that records events and runs real threads. Calls go
// in as a command name and JSON text, exactly as the shell hands them over.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "../catalog/catalog_fixture.h"
#include "../support/recording_app_handle.h"
#include "commands/command_table.h"
#include "commands/managed_objects.h"
#include "platform/json/json_reader.h"

namespace quistal::commands::testing {

// What a call must answer: the JSON text of a value, or an error text.
struct Ok {
    std::string json;
};
struct Err {
    std::string text;
};
using Expected = std::variant<Ok, Err>;

// One row of a command table test.
struct CallRow {
    std::string_view command;
    std::string_view args;
    Expected answer;
};

inline void expect_answer(const CommandAnswer& answer, const Expected& expected, std::string_view context) {
    if (const Ok* ok = std::get_if<Ok>(&expected)) {
        ASSERT_TRUE(answer.has_value()) << context << " -> " << answer.error();
        EXPECT_EQ(*answer, ok->json) << context;
    } else {
        ASSERT_FALSE(answer.has_value()) << context << " -> " << *answer;
        EXPECT_EQ(answer.error(), std::get<Err>(expected).text) << context;
    }
}

// The values of `key` in the objects of a JSON array answer, sorted.
inline std::vector<std::string> values_of(const std::string& answer, std::string_view key) {
    std::vector<std::string> values;
    auto document = json::Document::parse(answer);
    if (!document) return {"<not JSON: " + answer + ">"};
    for (const json::Value& element : document->root().elements()) {
        values.emplace_back(element.find(key)->as_string());
    }
    std::ranges::sort(values);
    return values;
}

class CommandTableTest : public db::testing::CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        managed_.manage_app_state();
        managed_.manage(status_);
        managed_.manage(indexing::IndexingControl());
        managed_.manage(indexing::EmbeddingControl());
    }

    void TearDown() override { ASSERT_TRUE(app_.wait_for_threads()); }

    CommandAnswer call(std::string_view command, std::string_view args = "{}") {
        return table_.invoke(command, args);
    }

    // The value a call answers; fails the test on an error.
    std::string ok(std::string_view command, std::string_view args = "{}") {
        auto answer = call(command, args);
        EXPECT_TRUE(answer.has_value()) << command << " " << args << " -> " << answer.error();
        return answer.value_or("");
    }

    void check_rows(std::initializer_list<CallRow> rows) { check_rows_on(table_, rows); }
    static void check_rows_on(const CommandTable& table, std::initializer_list<CallRow> rows) {
        for (const CallRow& row : rows) {
            expect_answer(table.invoke(row.command, row.args), row.answer,
                          std::string(row.command) + " " + std::string(row.args));
        }
    }

    state::AppState& state() { return *managed_.app_state(); }

    quistal::testing::RecordingAppHandle app_;
    ManagedObjects managed_;
    CommandTable table_{app_, managed_};
};

}  // namespace quistal::commands::testing
