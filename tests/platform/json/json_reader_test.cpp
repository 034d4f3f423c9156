/*
 * Pins down what callers may rely on when reading JSON: how values are classified and looked up,
 * which text is refused, and how errors are worded. Most tests go through parsed, which takes text
 * that has to be valid, and then walk from the root Value with find, elements or members. Tests
 * about failure call Document::parse or Document::parse_file directly and look at the error.
 * Messages are checked by prefix where the rest depends on the parser or the path.
 */
#include "platform/json/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace quistal::json {
namespace {

// Only for text that must parse: the result is dereferenced and moved out to the caller. Refused
// input belongs in a direct call to Document::parse.
Document parsed(std::string_view text) {
    auto document = Document::parse(text);
    EXPECT_TRUE(document.has_value()) << text << ": " << (document ? "" : document.error());
    return std::move(*document);
}

TEST(JsonReader, ReadsEveryKindOfValue) {
    const Document document = parsed(
        R"({"n":null,"t":true,"f":false,"i":-42,"u":18446744073709551615,"d":2.5,"s":"caf\u00e9 \"x\"","a":[1,"b"],"o":{}})");
    const Value root = document.root();
    ASSERT_TRUE(root.is_object());
    EXPECT_EQ(root.size(), 9U);
    EXPECT_TRUE(root.find("n")->is_null());
    EXPECT_TRUE(root.find("t")->as_bool());
    EXPECT_FALSE(root.find("f")->as_bool());
    EXPECT_EQ(root.find("i")->kind(), Kind::Int);
    EXPECT_EQ(root.find("i")->as_int(), -42);
    // The largest 64-bit unsigned value does not fit a signed integer, which is what sets UInt
    // apart from Int here.
    EXPECT_EQ(root.find("u")->kind(), Kind::UInt);
    EXPECT_EQ(root.find("u")->as_uint(), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(root.find("d")->kind(), Kind::Double);
    EXPECT_DOUBLE_EQ(root.find("d")->as_double(), 2.5);
    EXPECT_EQ(root.find("s")->as_string(), "café \"x\"");
    const std::vector<Value> elements = root.find("a")->elements();
    ASSERT_EQ(elements.size(), 2U);
    EXPECT_EQ(elements[0].as_int(), 1);
    EXPECT_EQ(elements[1].as_string(), "b");
    EXPECT_TRUE(root.find("o")->is_object());
    EXPECT_EQ(root.find("o")->size(), 0U);
    EXPECT_FALSE(root.find("missing").has_value());
    // Looking up a key in an array finds nothing instead of failing.
    EXPECT_FALSE(root.find("a")->find("x").has_value());
}

TEST(JsonReader, ReadsScalarDocuments) {
    // The temporary Document lives until the comparison is done, so its root may be used within
    // this one expression.
    EXPECT_EQ(parsed("\"text\"").root().as_string(), "text");
    EXPECT_EQ(parsed("7").root().as_int(), 7);
    EXPECT_TRUE(parsed("null").root().is_null());
}

TEST(JsonReader, MembersKeepDocumentOrderAndTheLastDuplicateWinsOnLookup) {
    const Document document = parsed(R"({"b":1,"a":2,"b":3})");
    // members lists both "b" entries, while find answers 3, the later one. Code that walks the
    // members must settle duplicates itself to agree with find.
    const auto members = document.root().members();
    ASSERT_EQ(members.size(), 3U);
    EXPECT_EQ(members[0].first, "b");
    EXPECT_EQ(members[1].first, "a");
    EXPECT_EQ(members[2].first, "b");
    EXPECT_EQ(document.root().find("b")->as_int(), 3);
}

TEST(JsonReader, IntegersBeyondSixtyFourBitsReadAsDoubles) {
    // The numbers are 2^64 and -2^63 - 1, each one step outside its 64-bit range. 2^64 is a power
    // of two, so the double holds it exactly.
    const Document document = parsed(R"({"big":18446744073709551616,"small":-9223372036854775809,"s":"18446744073709551616"})");
    const Value big = *document.root().find("big");
    EXPECT_EQ(big.kind(), Kind::Double);
    EXPECT_DOUBLE_EQ(big.as_double(), 18446744073709551616.0);
    EXPECT_EQ(document.root().find("small")->kind(), Kind::Double);
    // Digits inside strings are left alone.
    EXPECT_EQ(document.root().find("s")->as_string(), "18446744073709551616");
}

TEST(JsonReader, RejectsMalformedText) {
    // Besides broken structure, this covers a number too large for a double (1e400), a leading
    // zero, text after the value, and 0xFF, a byte that never occurs in UTF-8.
    for (const char* text : {"", "{", "[1,]", "{\"a\":1,}", "[1] x", "{'a':1}", "[1e400]", "[01]", "\"\xFF\"", "nul"}) {
        const auto document = Document::parse(text);
        ASSERT_FALSE(document.has_value()) << text;
        EXPECT_TRUE(document.error().starts_with("invalid JSON: ")) << document.error();
    }
}

TEST(JsonReader, DocumentsStayValidAfterMoving) {
    auto document = Document::parse(R"({"k":"v"})");
    ASSERT_TRUE(document.has_value());
    // The root is taken after the move; Values obtained before it are not covered.
    Document moved = std::move(*document);
    EXPECT_EQ(moved.root().find("k")->as_string(), "v");
}

TEST(JsonReader, ParsesFiles) {
    // The process id keeps test processes running side by side from sharing a file.
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("quistal-json-reader-" + std::to_string(::getpid()) + ".json");
    {
        // The inner scope closes the stream, so the text is on disk before it is parsed.
        std::ofstream file(path);
        file << R"({"records":[{"id":"a","vector":[0.5,-1]}]})";
    }
    auto document = Document::parse_file(path);
    // Removed before the first assertion, so a failure leaves no file behind. The document is read
    // only afterwards and must not need the file any more.
    std::filesystem::remove(path);
    ASSERT_TRUE(document.has_value()) << document.error();
    const auto records = document->root().find("records")->elements();
    ASSERT_EQ(records.size(), 1U);
    // The file has -1 without a fraction, so as_double must accept an integer too.
    EXPECT_DOUBLE_EQ(records[0].find("vector")->elements()[1].as_double(), -1.0);

    // The path was just removed and now serves as the missing file.
    const auto missing = Document::parse_file(path);
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().starts_with("failed to read ")) << missing.error();
}

TEST(JsonReader, DescribesValuesInErrorWords) {
    struct Case {
        const char* json;
        const char* words;
    };
    // Whole doubles keep a ".0", which tells `2.0` from an integer even at 1e20. Strings are
    // escaped again, so a line break cannot split the message. Arrays and objects are named
    // without their contents.
    const Case cases[] = {
        {"null", "null"},
        {"true", "boolean `true`"},
        {"false", "boolean `false`"},
        {"-1", "integer `-1`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"2.5", "floating point `2.5`"},
        {"2.0", "floating point `2.0`"},
        {"1e20", "floating point `100000000000000000000.0`"},
        {"0.1", "floating point `0.1`"},
        {R"("a\"b\n")", R"(string "a\"b\n")"},
        {"[]", "sequence"},
        {"{}", "map"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(parsed(c.json).root()), c.words) << c.json;
    }
    EXPECT_EQ(invalid_type(parsed("1").root(), "a string"), "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace quistal::json
