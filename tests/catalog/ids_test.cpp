// Identifier forms: FNV-1a test vectors, prefixes and key texts, path keys, and the UTF-8 text of
// paths.
#include "catalog/ids.h"

#include <gtest/gtest.h>

#include <set>

namespace quistal::db {
namespace {

TEST(StableIdTest, Fnv1aMatchesTheReferenceVectors) {
  // Published FNV-1a 64-bit test vectors.
  EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a_64("foobar"), 0x85944171f73967e8ULL);
}

TEST(StableIdTest, IsThePrefixAHyphenAndSixteenLowerCaseHexDigits) {
  EXPECT_EQ(stable_id("library", ""), "library-cbf29ce484222325");
  EXPECT_EQ(stable_id("asset", "a"), "asset-af63dc4c8601ec8c");
  EXPECT_EQ(stable_id("recent-search", "foobar"), "recent-search-85944171f73967e8");
  // A hash with leading zero nibbles keeps all sixteen digits.
  for (const char* key : {"", "x", "some longer key : with parts", "\xE6\xA4\x85\xE5\xAD\x90"}) {
    const std::string id = stable_id("watch", key);
    EXPECT_EQ(id.size(), std::string_view("watch").size() + 17) << key;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos) << id;
  }
}

TEST(StableIdTest, KeysCompareAsExactTexts) {
  EXPECT_NE(library_id("/Photos"), library_id("/photos"));
  EXPECT_NE(asset_id("library-1", "a b.jpg"), asset_id("library-1", "a  b.jpg"));
  EXPECT_EQ(asset_id("library-1", "x/y.jpg"), stable_id("asset", "library-1:x/y.jpg"));
  EXPECT_EQ(location_id("library-1", "/p/x.jpg"), stable_id("location", "library-1:/p/x.jpg"));
  EXPECT_EQ(watch_id("library-1", "/p", "periodic_rescan"),
            stable_id("watch", "library-1:/p:periodic_rescan"));
}

TEST(StableIdTest, ScannerErrorItemsOfOneProblemShareAnId) {
  const std::string first = error_id("library-1", "", "/p", "scan", "read_error");
  EXPECT_EQ(first, stable_id("error", "library-1::/p:scan:read_error"));
  EXPECT_EQ(first, error_id("library-1", "", "/p", "scan", "read_error"));
  EXPECT_NE(first, error_id("library-1", "", "/p", "scan", "folder_unreadable"));
}

struct PathKeyCase {
  const char* folder;
  const char* key;
};

class LibraryPathKeyTest : public ::testing::TestWithParam<PathKeyCase> {};

TEST_P(LibraryPathKeyTest, NormalisesTheFolderText) {
  EXPECT_EQ(library_path_key(GetParam().folder), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LibraryPathKeyTest,
    ::testing::Values(PathKeyCase{"/home/u/Photos", "/home/u/Photos"},
                      PathKeyCase{"  /home/u/Photos/// ", "/home/u/Photos"},
                      PathKeyCase{"\t/home/u/Photos/\n", "/home/u/Photos"},
                      // Unicode white space: no-break space and ideographic space.
                      PathKeyCase{"\xC2\xA0/home/u/Photos\xE3\x80\x80", "/home/u/Photos"},
                      PathKeyCase{"/", "/"}, PathKeyCase{"///", "///"},
                      PathKeyCase{" // ", "//"}, PathKeyCase{"   ", ""}, PathKeyCase{"", ""},
                      // Inner white space and letter case belong to the name.
                      PathKeyCase{" /a b/C ", "/a b/C"},
                      // A backslash is an ordinary file-name character on Linux.
                      PathKeyCase{"/x/a\\b", "/x/a\\b"}, PathKeyCase{"/x/a\\", "/x/a\\"}));

TEST(LibraryPathKeyTest, TheSameFolderWrittenDifferentlyGetsOneLibraryId) {
  EXPECT_EQ(library_id(library_path_key(" /home/u/Photos// ")),
            library_id(library_path_key("/home/u/Photos")));
}

TEST(LibraryPathKeyTest, ABackslashInAFolderNameDoesNotMergeItWithASubfolder) {
  EXPECT_NE(library_id(library_path_key("/x/a\\b")), library_id(library_path_key("/x/a/b")));
}

TEST(AssetIdTest, ABackslashInAFileNameDoesNotMergeItWithAFileInASubfolder) {
  // "a\b.jpg" in the library root and "b.jpg" in its folder "a" are two files on Linux.
  EXPECT_NE(asset_id("library-1", "a\\b.jpg"), asset_id("library-1", "a/b.jpg"));
}

TEST(RecentSearchIdTest, TrimsQueryAndReferenceButNotTheSearchType) {
  const std::string plain = recent_search_id("text", "oak chair", std::nullopt);
  EXPECT_EQ(plain, stable_id("recent-search", "text:oak chair:"));
  EXPECT_EQ(recent_search_id("text", "  oak chair \t", std::nullopt), plain);
  EXPECT_EQ(recent_search_id("text", "oak chair", "   "), plain);
  EXPECT_NE(recent_search_id("text", "oak chair", "/ref.jpg"), plain);
  EXPECT_NE(recent_search_id("Text", "oak chair", std::nullopt), plain);
  EXPECT_NE(recent_search_id("text", "Oak chair", std::nullopt), plain);
  EXPECT_EQ(recent_search_id("image", std::nullopt, std::nullopt),
            stable_id("recent-search", "image::"));
  EXPECT_EQ(recent_search_id("image", " ", " /ref.jpg "),
            stable_id("recent-search", "image::/ref.jpg"));
}

TEST(PlainIdTest, JobVectorAndErrorEntryIdsAreConcatenations) {
  EXPECT_EQ(scan_job_id("library-0123456789abcdef"), "scan-library-0123456789abcdef");
  EXPECT_EQ(vector_store_id("asset-1", "siglip2_base", "base-patch16-224", "image"),
            "asset-1:siglip2_base:base-patch16-224:image");
  EXPECT_EQ(embedding_job_id("asset-1", "siglip2_base", "base-patch16-224", "image"),
            "embedding:asset-1:siglip2_base:base-patch16-224:image");
  // Nothing is escaped: a ":" inside a part stays part of the text.
  EXPECT_EQ(vector_store_id("asset-1", "p", "v:2", "image"), "asset-1:p:v:2:image");
  EXPECT_EQ(embedding_job_type("image"), "embedding_image");
  EXPECT_EQ(kScanJobType, "scan_library");
  EXPECT_EQ(job_error_entry_id("embedding:a:p:v:image"), "job:embedding:a:p:v:image");
  EXPECT_EQ(thumbnail_error_entry_id("asset-1"), "thumbnail:asset-1");
}

TEST(Utf8Test, LossyTextReplacesEachIllFormedSubsequenceOnce) {
  EXPECT_EQ(lossy_utf8("plain"), "plain");
  EXPECT_EQ(lossy_utf8("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A truncated three-byte sequence is one maximal subpart: one replacement.
  EXPECT_EQ(lossy_utf8("a\xE6\xA4"), "a\xEF\xBF\xBD");
  // Overlong forms and surrogates are ill-formed byte by byte.
  EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xF4\x90\x80\x80"),
            "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xF0\x9F\x98"));
}

TEST(Utf8Test, PathsThatAreNotUtf8HaveNoExactTextSoTheyCannotCollide) {
  const std::filesystem::path first = "/photos/a\xFF.jpg";
  const std::filesystem::path second = "/photos/a\xFE.jpg";
  // Their lossy display texts are equal, which is why ids are never made from them.
  EXPECT_EQ(path_text_lossy(first), path_text_lossy(second));
  EXPECT_EQ(exact_path_text(first), std::nullopt);
  EXPECT_EQ(exact_path_text(second), std::nullopt);
  EXPECT_EQ(exact_path_text("/photos/\xE6\xA4\x85.jpg"), "/photos/\xE6\xA4\x85.jpg");
}

TEST(Utf8Test, TrimmingStopsAtTheFirstCharacterThatIsNotWhiteSpace) {
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x83 x y \xE2\x80\xA8"), "x y");
  // U+200B ZERO WIDTH SPACE is not white space.
  EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  // An invalid byte at either end is kept, not mistaken for white space.
  EXPECT_EQ(trim_unicode_whitespace(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_whitespace("\xE3\x80"), "\xE3\x80");
}

}  // namespace
}  // namespace quistal::db
