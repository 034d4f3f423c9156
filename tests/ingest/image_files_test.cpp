/*
 * Checks the functions that recognise an image by its path, map its extension to a MIME type and
 * condense size and modification time into a fingerprint. The path and MIME tests walk tables of
 * inputs and expected answers, and a failure prints the input. The fingerprint is tested from
 * plain numbers first, then from a `timespec` and a `struct stat`, which must follow the same rule
 * for times before 1970. The tests create no files: paths are plain text and the metadata is
 * filled in by hand.
 */
#include "ingest/image_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quistal::scanner {
namespace {

TEST(ImageExtension, AcceptsTheElevenExtensionsInAnyLetterCaseAndAnswersLowerCase) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"/lib/PHOTO.JPG", "jpg"},
        {"/lib/a.JpEg", "jpeg"},
        {"b.png", "png"},
        {"c.GIF", "gif"},
        {"d.bmp", "bmp"},
        {"e.Tif", "tif"},
        {"f.tiff", "tiff"},
        {"g.webp", "webp"},
        {"h.HEIC", "heic"},
        {"i.heif", "heif"},
        {"j.avif", "avif"},
        {"/lib/..png", "png"},        // more than the leading dot
        {"/lib/scan.final.tif", "tif"},
        {"/lib/archive.tar.gz", std::nullopt},
        {"/lib/.jpg", std::nullopt},  // the only dot is the first character
        {"/lib/photo.", std::nullopt},
        {"/lib/photo", std::nullopt},
        {"/lib/photo.jpg.txt", std::nullopt},
        {"/lib/photo.jpgx", std::nullopt},
        {"/lib/photo.pn", std::nullopt},
        {"/lib/photo.\xc3\xa9jpg", std::nullopt},
        {"/lib/\xff\xfe.jpg", "jpg"},  // only the extension needs to be UTF-8
        {"/lib/photo.jp\xff", std::nullopt},
        {"/lib.jpg/", std::nullopt},  // no last component
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(image_extension(path), expected) << path;
    }
}

TEST(MimeType, MapsEachExtensionExactlyAndEverythingElseToOctetStream) {
    // The match is exact, so "JPG" falls through to octet-stream; a caller has to pass the
    // lower-case form that `image_extension` answers.
    const std::pair<const char*, const char*> cases[] = {
        {"jpg", "image/jpeg"},   {"jpeg", "image/jpeg"}, {"png", "image/png"},
        {"gif", "image/gif"},    {"bmp", "image/bmp"},   {"tif", "image/tiff"},
        {"tiff", "image/tiff"},  {"webp", "image/webp"}, {"heic", "image/heic"},
        {"heif", "image/heif"},  {"avif", "image/avif"}, {"JPG", "application/octet-stream"},
        {"txt", "application/octet-stream"},             {"", "application/octet-stream"},
    };
    for (const auto& [extension, mime_type] : cases) {
        EXPECT_EQ(mime_type_for_extension(extension), mime_type) << extension;
    }
}

TEST(FileFingerprint, IsSizeColonWholeSecondsWithTheSecondsEmptyBefore1970OrUnknown) {
    EXPECT_EQ(file_fingerprint(1234, 1700000000), "1234:1700000000");
    EXPECT_EQ(file_fingerprint(0, 0), "0:0");
    // The largest unsigned 64-bit size: formatted through a signed type it would come out as -1.
    EXPECT_EQ(file_fingerprint(18446744073709551615ULL, 1), "18446744073709551615:1");
    EXPECT_EQ(file_fingerprint(7, std::nullopt), "7:");
    // A negative time gives the same text as no time at all, and the colon stays, so "7:" remains
    // distinct from "7:0", a file dated exactly 1970.
    EXPECT_EQ(file_fingerprint(7, -1), "7:");
}

TEST(FileFingerprint, DropsFractionsAndTreatsAnyTimeBefore1970AsUnknown) {
    const std::pair<std::timespec, std::optional<std::int64_t>> cases[] = {
        {{.tv_sec = 1700000000, .tv_nsec = 999999999}, 1700000000},
        {{.tv_sec = 0, .tv_nsec = 0}, 0},
        {{.tv_sec = 0, .tv_nsec = 500000000}, 0},
        // Half a second before 1970 is stored as -1 s + 0.5 s.
        {{.tv_sec = -1, .tv_nsec = 500000000}, std::nullopt},
        {{.tv_sec = -86400, .tv_nsec = 0}, std::nullopt},
    };
    for (const auto& [time, seconds] : cases) {
        EXPECT_EQ(seconds_since_1970(time), seconds) << time.tv_sec << "." << time.tv_nsec;
    }

    // One nanosecond before 1970: rounding towards zero would give second 0 and "42:0", while the
    // expected "42:" keeps the time unknown.
    struct stat metadata {};
    metadata.st_size = 42;
    metadata.st_mtim = {.tv_sec = -1, .tv_nsec = 999999999};
    EXPECT_EQ(file_fingerprint(metadata), "42:");
    metadata.st_mtim = {.tv_sec = 1600000000, .tv_nsec = 1};
    EXPECT_EQ(file_fingerprint(metadata), "42:1600000000");
}

}  // namespace
}  // namespace quistal::scanner
