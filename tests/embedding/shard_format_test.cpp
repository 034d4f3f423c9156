/*
 * Checks the JSON form of vector shards in both directions, with write_shard producing files and
 * load_shard reading them. The writing tests compare whole files byte by byte, for plain and
 * packed shards. The reading tests feed hand-written text through two parameterised suites, one
 * for forms that must give the same record and one for faults that must give an error. Between
 * them stand the round trip of float bits and the file system cases, where an absent file counts
 * as an empty shard but an unreadable one is an error.
 */
#include "embedding/shard_format.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <ostream>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "platform/json/json_writer.h"
#include "vector_test_support.h"

namespace quistal::vector_store {
namespace {

using testing::make_record;
using testing::read_text;
using testing::TempFolder;
using testing::write_text;

// Uses the JSON writer's own escaping, so expected texts built with it cannot reveal an escaping
// fault. The literal text in the next test pins the escapes down.
std::string json_string(const std::string& text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// The folders p and v are not created beforehand, so the write also has to make the parents of the
// file.
TEST(ShardFormat, WrittenShardIsCompactWithKeysInOrderAndNoFinalLineBreak) {
    TempFolder temp;
    const auto path = temp.path() / "p" / "v" / "image-3.json";
    VectorShard shard;
    // The elements cover the number forms: a short decimal for 0.1, a kept ".0" for whole numbers
    // and an exponent for tiny values.
    shard.records.push_back(make_record("asset-1", {0.1F, 1.0F, -2.5e-7F}, "p", "v"));
    auto second = make_record("asset-\"2\"", {0.0F, 3.4028235e38F, 123456.79F}, "p", "v");
    // Quote, backslash and line break must be escaped, while the two bytes of the accented letter
    // go into the file as they are.
    second.vectorStoreId = "id\\with\nescapes and \xC3\xA9";
    shard.records.push_back(second);

    ASSERT_TRUE(write_shard(path, shard));

    EXPECT_EQ(read_text(path),
              R"({"records":[)"
              R"({"vectorStoreId":"asset-1:p:v:image","assetId":"asset-1","modelProfileId":"p",)"
              R"("modelVersion":"v","modality":"image","embeddingDim":3,"vector":[0.1,1.0,-2.5e-7]},)"
              R"({"vectorStoreId":"id\\with\nescapes and )"
              "\xC3\xA9"
              R"(","assetId":"asset-\"2\"","modelProfileId":"p",)"
              R"("modelVersion":"v","modality":"image","embeddingDim":3,"vector":[0.0,3.4028235e38,123456.79]}]})");
}

TEST(ShardFormat, LargeShardsFormattedInBlocksOnSeveralThreadsHaveTheBytesOfOneRecordAtATime) {
    // Record counts around the writer's blocks of 256 records; packed and plain shards alike. The
    // last count has more blocks than the writer formats ahead (two per hardware thread), so later
    // blocks are formatted into the texts of earlier ones, and its last block is the shortest.
    TempFolder temp;
    // A fixed seed gives the same vectors in every run, so a mismatch can be reproduced.
    std::mt19937 random(5);
    std::normal_distribution<float> element(0.0F, 0.05F);
    // hardware_concurrency may return 0 when the count is unknown, hence the max with 1. With 4
    // threads the writer formats 8 blocks ahead, and this gives 256 * 11 + 17 = 2833 records:
    // eleven full blocks and a twelfth of 17.
    const std::size_t more_blocks_than_ahead = 256 * (2 * std::size_t{std::max(1U, std::thread::hardware_concurrency())} + 3) + 17;
    for (const std::size_t count : {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{257},
                                    std::size_t{1000}, more_blocks_than_ahead}) {
        VectorShard shard;
        PackedShard packed;
        for (std::size_t i = 0; i < count; ++i) {
            // Every seventh record, starting with index 3, has 2 elements instead of 5. A packed
            // shard must therefore keep the length of each record and cannot assume a common one.
            std::vector<float> vector(i % 7 == 3 ? 2 : 5);
            for (float& value : vector) value = element(random);
            shard.records.push_back(make_record("asset-\"" + std::to_string(i) + "\u00e9", std::move(vector)));
            // Appends from the stored record because the local vector has already been moved into
            // it.
            packed.append(shard.records.back());
        }
        // The reference text is built serially, one record after another, so it cannot depend on
        // block limits or on the order in which threads finish.
        std::string expected = R"({"records":[)";
        for (std::size_t i = 0; i < count; ++i) {
            const VectorRecord& record = shard.records[i];
            if (i > 0) expected += ",";
            // Profile, version and modality are spelled out because make_record fills them in when
            // they are not passed.
            expected += R"({"vectorStoreId":)" + json_string(record.vectorStoreId) + R"(,"assetId":)" +
                        json_string(record.assetId) + R"(,"modelProfileId":"siglip2_base","modelVersion":)"
                        R"("base-patch16-224","modality":"image","embeddingDim":)" +
                        std::to_string(record.embeddingDim) + R"(,"vector":[)";
            for (std::size_t k = 0; k < record.vector.size(); ++k) {
                if (k > 0) expected += ",";
                expected += json::format_f32(record.vector[k]);
            }
            expected += "]}";
        }
        expected += "]}";

        const auto plain_path = temp.path() / ("plain-" + std::to_string(count) + ".json");
        const auto packed_path = temp.path() / ("packed-" + std::to_string(count) + ".json");
        ASSERT_TRUE(write_shard(plain_path, shard));
        ASSERT_TRUE(write_shard(packed_path, packed));
        EXPECT_EQ(read_text(plain_path), expected) << count << " records";
        EXPECT_EQ(read_text(packed_path), expected) << count << " records";
    }
}

// An empty shard still gets its records array. A file of zero length would not do, since the
// reader rejects one.
TEST(ShardFormat, EmptyShardIsWrittenAsEmptyRecordsArray) {
    TempFolder temp;
    const auto path = temp.path() / "empty.json";
    ASSERT_TRUE(write_shard(path, VectorShard{}));
    EXPECT_EQ(read_text(path), R"({"records":[]})");
}

// Compares bits and not values, because == calls 0.0 and -0.0 equal and would miss a lost sign.
TEST(ShardFormat, EveryFloatReadsBackBitForBit) {
    TempFolder temp;
    // The edges of the format: both zeros, the smallest normal and subnormal numbers and the
    // largest finite ones. The literal 16777217 is 2^24 + 1, which a float cannot hold, so it is
    // already 16777216 when it is written.
    std::vector<float> values = {0.0F,
                                 -0.0F,
                                 1.0F,
                                 -1.0F,
                                 std::numeric_limits<float>::min(),
                                 std::numeric_limits<float>::denorm_min(),
                                 -std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::lowest(),
                                 1e-7F,
                                 1e13F,
                                 16777217.0F};
    std::mt19937 generator(12345);
    std::uniform_int_distribution<std::uint32_t> bits;
    // Random bit patterns reach all exponents, which random values from a range would hardly do.
    // Infinities and NaNs are skipped, as JSON has no number for them.
    while (values.size() < 4096) {
        const auto value = std::bit_cast<float>(bits(generator));
        if (std::isfinite(value)) values.push_back(value);
    }
    VectorShard shard;
    shard.records.push_back(make_record("a", values));
    const auto path = temp.path() / "floats.json";
    ASSERT_TRUE(write_shard(path, shard));

    const auto loaded = load_shard(path);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->records.size(), 1U);
    const auto& read_back = loaded->records[0].vector;
    ASSERT_EQ(read_back.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(read_back[i]), std::bit_cast<std::uint32_t>(values[i]))
            << "element " << i << " was " << values[i];
    }
}

// The old content is much longer than the new shard, so overwriting without cutting the file would
// leave trailing x characters and the load would fail.
TEST(ShardFormat, WriteReplacesExistingFileWithoutLeavingTemporaries) {
    TempFolder temp;
    const auto path = temp.path() / "deep" / "er" / "image-1.json";
    write_text(path, std::string(10000, 'x'));

    VectorShard shard;
    shard.records.push_back(make_record("a", {0.5F}));
    ASSERT_TRUE(write_shard(path, shard));

    const auto loaded = load_shard(path);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, shard);
    // Searches from the root of the temporary folder, so a leftover is found in any of the nested
    // folders.
    EXPECT_TRUE(testing::temporary_files_below(temp.path()).empty());
}

// The parent of the target is a regular file, so no folder can be made there. The error must name
// the path and carry the system's own words.
TEST(ShardFormat, WriteIntoUnusableFolderFailsWithOsText) {
    TempFolder temp;
    write_text(temp.path() / "blocker", "a file where a folder should be");
    const auto written = write_shard(temp.path() / "blocker" / "image-1.json", VectorShard{});
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("blocker"), std::string::npos) << written.error();
    EXPECT_NE(written.error().find("Not a directory"), std::string::npos) << written.error();
}

// Both loads succeed without records, so a caller need not ask first whether a shard exists. The
// link itself exists, but what counts is that its target does not.
TEST(ShardFormat, AbsentFileAndDanglingLinkAreEmptyShards) {
    TempFolder temp;
    const auto missing = load_shard(temp.path() / "nowhere" / "image-3.json");
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_TRUE(missing->records.empty());

    std::filesystem::create_symlink(temp.path() / "gone.json", temp.path() / "link.json");
    const auto dangling = load_shard(temp.path() / "link.json");
    ASSERT_TRUE(dangling) << dangling.error();
    EXPECT_TRUE(dangling->records.empty());
}

// The limit of the rule for absent files: something is there but cannot be read, and that must not
// pass for an empty shard.
TEST(ShardFormat, FolderInPlaceOfShardFailsToLoad) {
    TempFolder temp;
    std::filesystem::create_directories(temp.path() / "image-3.json");
    const auto loaded = load_shard(temp.path() / "image-3.json");
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("Is a directory"), std::string::npos) << loaded.error();
}

// The one record that all accepted forms must produce. 0.5 and -2 are exact as floats, so
// comparing with == is not disturbed by rounding.
VectorRecord expected_record() {
    VectorRecord record;
    record.vectorStoreId = "a:p:v:image";
    record.assetId = "a";
    record.modelProfileId = "p";
    record.modelVersion = "v";
    record.modality = "image";
    record.embeddingDim = 2;
    record.vector = {0.5F, -2.0F};
    return record;
}

// GoogleTest finds PrintTo through the argument type and prints the case name with it, instead of
// the raw content of the struct.
struct AcceptedCase {
    const char* name;
    const char* text;
    friend void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }
};

class ShardReaderAccepts : public ::testing::TestWithParam<AcceptedCase> {};

// The forms differ in spelling and must agree in meaning, so a single comparison serves them all.
// A new accepted form needs just a new entry in the list below.
TEST_P(ShardReaderAccepts, TheSameRecord) {
    TempFolder temp;
    const auto path = temp.path() / "image-2.json";
    write_text(path, GetParam().text);
    const auto loaded = load_shard(path);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_EQ(loaded->records.size(), 1U);
    EXPECT_EQ(loaded->records[0], expected_record());
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ShardReaderAccepts,
    ::testing::Values(
        AcceptedCase{"AsWritten", R"({"records":[{"vectorStoreId":"a:p:v:image","assetId":"a","modelProfileId":"p",)"
                                  R"("modelVersion":"v","modality":"image","embeddingDim":2,"vector":[0.5,-2.0]}]})"},
        AcceptedCase{"KeysInAnyOrderWithWhiteSpace",
                     "{ \"records\" : [ { \"vector\" : [ 0.5 , -2 ] ,\n \"embeddingDim\" : 2, \"modality\":\"image\","
                     "\"modelVersion\":\"v\",\"modelProfileId\":\"p\",\"assetId\":\"a\",\"vectorStoreId\":\"a:p:v:image\"}"
                     " ] }\n"},
        AcceptedCase{"UnknownKeysAtBothLevels",
                     R"({"version":{"nested":[1,{"x":null}],"ok":true},"records":[{"vectorStoreId":"a:p:v:image",)"
                     R"("note":"hand edited","assetId":"a","modelProfileId":"p","modelVersion":"v",)"
                     R"("modality":"image","embeddingDim":2,"vector":[5e-1,-2e0],"extra":[]}],"trailer":-1.5})"},
        AcceptedCase{"EscapedKeyNames",
                     R"({"rec\u006frds":[{"vectorStoreId":"a:p:v:image","asset\u0049d":"a","modelProfileId":"p",)"
                     R"("modelVersion":"v","modality":"im\u0061ge","embeddingDim":2,"vector":[0.5,-2.0]}]})"},
        AcceptedCase{"RecordAsArray", R"({"records":[["a:p:v:image","a","p","v","image",2,[0.5,-2.0]]]})"},
        AcceptedCase{"ShardAsArray", R"([[{"vectorStoreId":"a:p:v:image","assetId":"a","modelProfileId":"p",)"
                                     R"("modelVersion":"v","modality":"image","embeddingDim":2,"vector":[0.5,-2]}]])"},
        AcceptedCase{"BothAsArrays", R"([[["a:p:v:image","a","p","v","image",2,[0.5,-2.0]]]])"}),
    [](const auto& info) { return std::string(info.param.name); });

// error_part is a piece of the message that must occur. An empty one is found in any text, so
// those cases require an error that names the path but leave its wording open.
struct RejectedCase {
    const char* name;
    const char* text;
    const char* error_part;
    friend void PrintTo(const RejectedCase& c, std::ostream* out) { *out << c.name; }
};

class ShardReaderRejects : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(ShardReaderRejects, WithReaderText) {
    TempFolder temp;
    const auto path = temp.path() / "image-2.json";
    write_text(path, GetParam().text);
    const auto loaded = load_shard(path);
    // The streamed text is evaluated only when the assertion fails, that is when loaded holds a
    // shard, so reading its records there is valid.
    ASSERT_FALSE(loaded) << "loaded " << loaded->records.size() << " records";
    EXPECT_NE(loaded.error().find(path.string()), std::string::npos) << loaded.error();
    EXPECT_NE(loaded.error().find(GetParam().error_part), std::string::npos) << loaded.error();
}

// A macro and not a constant, because neighbouring string literals are joined by the compiler and
// a variable could not stand between them. It opens a record and ends with a comma after
// modelVersion, leaving modality, dimension, vector and the closing brackets to the case.
#define RECORD_HEAD R"({"vectorStoreId":"a:p:v:image","assetId":"a","modelProfileId":"p","modelVersion":"v",)"

// A dimension must be written as a non-negative integer: 2.0 is refused, and so is
// 18446744073709551616, which is 2^64 and one more than 64 bits hold. Values of unknown keys are
// ignored but must still be valid JSON, so "nul" and a doubled comma fail. An existing file of
// zero length is an error, unlike an absent one.
INSTANTIATE_TEST_SUITE_P(
    Faults, ShardReaderRejects,
    ::testing::Values(
        RejectedCase{"MissingEmbeddingDim", R"({"records":[)" RECORD_HEAD R"("modality":"image","vector":[0.5,-2]}]})",
                     "missing key \"embeddingDim\""},
        RejectedCase{"MissingRecords", R"({"recordz":[]})", "missing key \"records\""},
        RejectedCase{"DuplicateRecordKey",
                     R"({"records":[)" RECORD_HEAD R"("modality":"image","embeddingDim":2,"assetId":"b","vector":[0.5,-2]}]})",
                     "duplicate key \"assetId\""},
        RejectedCase{"DuplicateRecordsKey", R"({"records":[],"records":[]})", "duplicate key \"records\""},
        RejectedCase{"NegativeDimension",
                     R"({"records":[)" RECORD_HEAD R"("modality":"image","embeddingDim":-2,"vector":[0.5,-2]}]})",
                     "embeddingDim"},
        RejectedCase{"FractionalDimension",
                     R"({"records":[)" RECORD_HEAD R"("modality":"image","embeddingDim":2.0,"vector":[0.5,-2]}]})",
                     "embeddingDim"},
        RejectedCase{"DimensionBeyond64Bits",
                     R"({"records":[)" RECORD_HEAD
                     R"("modality":"image","embeddingDim":18446744073709551616,"vector":[0.5,-2]}]})",
                     "embeddingDim"},
        RejectedCase{"TextInVector",
                     R"({"records":[)" RECORD_HEAD R"("modality":"image","embeddingDim":2,"vector":[0.5,"-2"]}]})",
                     "vector"},
        RejectedCase{"NumberAsModality",
                     R"({"records":[)" RECORD_HEAD R"("modality":7,"embeddingDim":2,"vector":[0.5,-2]}]})", "modality"},
        RejectedCase{"RecordArrayTooShort", R"({"records":[["a:p:v:image","a","p","v","image",2]]})", "7 values"},
        RejectedCase{"RecordArrayTooLong", R"({"records":[["a:p:v:image","a","p","v","image",2,[0.5],0]]})",
                     "7 values"},
        RejectedCase{"ShardArrayWithTwoElements", R"([[],[]])", "only the records array"},
        RejectedCase{"EmptyShardArray", R"([])", "must hold the records array"},
        RejectedCase{"RecordsNotAnArray", R"({"records":{}})", "records"},
        RejectedCase{"RecordNotAnObject", R"({"records":[5]})", "object or an array"},
        RejectedCase{"TopLevelString", R"("records")", "expected an object"},
        RejectedCase{"TrailingContent", R"({"records":[]} {})", "trailing"},
        RejectedCase{"TruncatedFile", R"({"records":[)" RECORD_HEAD R"("modality":"image","embeddingDim":2,"vec)", ""},
        RejectedCase{"BrokenValueOfUnknownKey", R"({"extra":[1,,2],"records":[]})", ""},
        RejectedCase{"BadLiteralOfUnknownKey", R"({"extra":nul,"records":[]})", ""},
        RejectedCase{"EmptyFile", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

#undef RECORD_HEAD

// Puts the number into the file exactly as spelled, so the reader sees the decimal and not a float
// that was already rounded. The array form keeps the record short.
float read_single_element(const std::string& number_text) {
    TempFolder temp;
    const auto path = temp.path() / "image-1.json";
    write_text(path, R"({"records":[["a:p:v:image","a","p","v","image",1,[)" + number_text + "]]]}");
    const auto loaded = load_shard(path);
    EXPECT_TRUE(loaded) << loaded.error();
    // NaN is unequal to everything, itself included, so after a failed load the comparison in the
    // caller fails too. A fatal assertion is not possible in a function that returns a value.
    if (!loaded || loaded->records.size() != 1 || loaded->records[0].vector.size() != 1) return std::nanf("");
    return loaded->records[0].vector[0];
}

TEST(ShardFormat, ElementsNarrowToTheNearestFloat) {
    EXPECT_EQ(read_single_element("3"), 3.0F);
    // 0.0 and -0.0 compare equal, so this accepts either sign; the bit comparison above is what
    // covers the sign.
    EXPECT_EQ(read_single_element("-0.0"), 0.0F);
    EXPECT_EQ(read_single_element("0.1"), 0.1F);
    // strtof goes from the decimal to the float in one rounding, which is the result the reader
    // has to match.
    EXPECT_EQ(read_single_element("123456789012345678901234567890"), std::strtof("123456789012345678901234567890", nullptr));
    // Both decimals are nearest to the double 1 + 2^-24, which lies halfway between 1 and the
    // next float; only the decimal itself says on which side of halfway it is.
    EXPECT_EQ(read_single_element("1.0000000596046448"), std::nextafter(1.0F, 2.0F));
    // Halfway is 1.000000059604644775..., so the decimal ending in 6448 lies above it and the one
    // ending in 6447 below. Rounding through a double would turn both into the exact tie, which
    // goes to the even neighbour 1.0, and the first of the two would come out wrong.
    EXPECT_EQ(read_single_element("1.0000000596046447"), 1.0F);
    // Beyond the float range: the largest float of the sign, so the record can be written again.
    EXPECT_EQ(read_single_element("1e39"), std::numeric_limits<float>::max());
    // The negative side is limited to lowest(), since min() is the smallest positive normal float.
    EXPECT_EQ(read_single_element("-1e39"), std::numeric_limits<float>::lowest());
}

}  // namespace
}  // namespace quistal::vector_store
