// Rendering one thumbnail file from real image files: the size rule, the pixel format, the
// extension gate, the size limit, the format decision and the write that readers never see
// half done.
#include "ingest/thumbnails.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "test_image_writers.h"
#include "thumbnail_test_support.h"

namespace quistal::thumbnails {
namespace {

namespace fs = std::filesystem;
using namespace thumbnails::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ThumbnailFile : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quistal-thumbnails-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        sources_ = root_ / "sources";
        out_ = root_ / "thumbnails";
        fs::create_directories(sources_);
        fs::create_directories(out_);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path sources_;
    fs::path out_;
};

TEST_F(ThumbnailFile, FitsInTheBoxKeepingTheAspectAndEnlargingSmallImages) {
    struct Case {
        const char* name;
        std::uint32_t width, height;
        image::PixelSize expected;
    };
    const Case cases[] = {
        {"wide.jpg", 4000, 3000, {320, 240}},
        {"half.png", 100, 50, {320, 160}},
        {"needle.png", 1, 2000, {1, 320}},
        {"tiny.png", 10, 10, {320, 320}},
        {"exact.png", 320, 320, {320, 320}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path source = sources_ / c.name;
        if (source.extension() == ".jpg") {
            write_jpeg(source, c.width, c.height);
        } else {
            write_png(source, c.width, c.height);
        }
        const fs::path destination = out_ / (std::string(c.name) + ".jpg");
        const auto size = generate_thumbnail(source, destination);
        ASSERT_TRUE(size.has_value()) << size.error();
        EXPECT_EQ(*size, c.expected);
        EXPECT_EQ(read_thumbnail(destination).size(), c.expected);
    }
}

TEST_F(ThumbnailFile, AlphaIsDroppedNotBlended) {
    // Fully transparent pixels keep their colour: blending would make them black or white.
    const std::uint32_t side = kThumbnailSide;
    std::vector<std::uint8_t> samples;
    for (std::uint32_t i = 0; i < side * side; ++i) samples.insert(samples.end(), {200, 40, 90, 0});
    const fs::path source = sources_ / "clear.png";
    write_png(source, side, side, 4, samples);
    const fs::path destination = out_ / "clear.jpg";
    ASSERT_TRUE(generate_thumbnail(source, destination).has_value());
    const image::RgbImage thumbnail = read_thumbnail(destination);
    ASSERT_EQ(thumbnail.pixels.size(), std::size_t{side} * side * 3);
    for (std::size_t i = 0; i < thumbnail.pixels.size(); i += 3) {
        ASSERT_NEAR(thumbnail.pixels[i], 200, 3) << i;
        ASSERT_NEAR(thumbnail.pixels[i + 1], 40, 3) << i;
        ASSERT_NEAR(thumbnail.pixels[i + 2], 90, 3) << i;
    }
}

TEST_F(ThumbnailFile, OnlyTheEightDecodableExtensionsAreAttempted) {
    struct Case {
        std::string name;
        bool attempted;
    };
    const Case cases[] = {
        {"photo.heic", false}, {"photo.HEIF", false},   {"photo.avif", false}, {"photo.txt", false},
        {"photo", false},      {".jpg", false},         {"photo.png.bak", false}, {"photo.\xff\xfe", false},
        {"photo.JPG", true},   {"photo.Jpeg", true},    {"photo.png", true},   {"archive.v2.webp", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Valid PNG content under every name: only the name decides.
        const fs::path source = sources_ / c.name;
        write_png(source, 4, 4);
        const auto size = generate_thumbnail(source, out_ / "out.jpg");
        if (c.attempted) {
            EXPECT_TRUE(size.has_value()) << size.error();
        } else {
            ASSERT_FALSE(size.has_value());
            EXPECT_EQ(size.error(), kUnsupportedFormat);
        }
    }
}

TEST_F(ThumbnailFile, ContentDecidesTheFormatAndTheExtensionIsTheFallback) {
    // PNG data under a JPEG name.
    const fs::path png_as_jpg = sources_ / "really-png.jpg";
    write_png(png_as_jpg, 8, 4);
    const auto from_content = generate_thumbnail(png_as_jpg, out_ / "a.jpg");
    ASSERT_TRUE(from_content.has_value()) << from_content.error();
    EXPECT_EQ(*from_content, (image::PixelSize{320, 160}));

    // A JPEG with a stray byte after its start marker: the signature check no longer knows it,
    // but the JPEG decoder skips the byte, so the name's format renders it.
    const fs::path clean = sources_ / "clean.jpg";
    write_jpeg(clean, 16, 8);
    std::string bytes = read_bytes(clean);
    bytes.insert(2, 1, '\0');
    const fs::path shifted_jpg = sources_ / "shifted.jpg";
    const fs::path shifted_png = sources_ / "shifted.png";
    write_bytes(shifted_jpg, bytes);
    write_bytes(shifted_png, bytes);
    const auto by_extension = generate_thumbnail(shifted_jpg, out_ / "b.jpg");
    ASSERT_TRUE(by_extension.has_value()) << by_extension.error();
    EXPECT_EQ(*by_extension, (image::PixelSize{320, 160}));
    EXPECT_FALSE(generate_thumbnail(shifted_png, out_ / "c.jpg").has_value());
}

TEST_F(ThumbnailFile, SourcesUpToOneHundredMebibytesAreRendered) {
    // A small PNG padded with zeros after its end: the decoder stops at the end chunk.
    const fs::path at_limit = sources_ / "at-limit.png";
    const fs::path over_limit = sources_ / "over-limit.png";
    write_png(at_limit, 20, 10);
    write_png(over_limit, 20, 10);
    fs::resize_file(at_limit, kMaxSourceBytes);
    fs::resize_file(over_limit, kMaxSourceBytes + 1);

    const auto accepted = generate_thumbnail(at_limit, out_ / "at.jpg");
    ASSERT_TRUE(accepted.has_value()) << accepted.error();
    EXPECT_EQ(*accepted, (image::PixelSize{320, 160}));

    const auto refused = generate_thumbnail(over_limit, out_ / "over.jpg");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), kSourceTooLarge);
    EXPECT_FALSE(fs::exists(out_ / "over.jpg"));
}

TEST_F(ThumbnailFile, AnImageOverTheDecodeBudgetIsRefusedBeforeItsPixelsAreRead) {
    // Declares 60000 x 60000 pixels (10 GB decoded) in a file of a few hundred kilobytes; only
    // its first row is there, so an attempt to decode it would fail on the missing rows instead.
    const fs::path huge = sources_ / "huge.png";
    image::testing::write_file(huge, image::testing::png_declaring(60000, 60000));
    const auto refused = generate_thumbnail(huge, out_ / "huge.jpg");
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(),
                HasSubstr("image of 60000 x 60000 pixels exceeds the decoding memory limit of 512 MiB"));
    EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(ThumbnailFile, FailuresLeaveNoFileBehind) {
    const fs::path corrupt = sources_ / "corrupt.png";
    write_bytes(corrupt, std::string("\x89PNG\r\n\x1a\n", 8) + "truncated");
    const auto undecodable = generate_thumbnail(corrupt, out_ / "corrupt.jpg");
    ASSERT_FALSE(undecodable.has_value());
    EXPECT_THAT(undecodable.error(), HasSubstr("failed to decode image"));

    const auto missing = generate_thumbnail(sources_ / "gone.png", out_ / "gone.jpg");
    ASSERT_FALSE(missing.has_value());
    EXPECT_THAT(missing.error(), HasSubstr((sources_ / "gone.png").string()));
    EXPECT_THAT(missing.error(), HasSubstr("No such file or directory"));

    // A destination folder that does not exist: the temporary file cannot be made.
    const fs::path good = sources_ / "good.png";
    write_png(good, 4, 4);
    EXPECT_FALSE(generate_thumbnail(good, out_ / "absent" / "good.jpg").has_value());

    EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(ThumbnailFile, ANewRenderReplacesTheOldFile) {
    const fs::path source = sources_ / "photo.png";
    const fs::path destination = out_ / "asset.jpg";
    write_png(source, 10, 20);
    ASSERT_TRUE(generate_thumbnail(source, destination).has_value());
    write_png(source, 20, 10);
    ASSERT_TRUE(generate_thumbnail(source, destination).has_value());
    EXPECT_EQ(read_thumbnail(destination).size(), (image::PixelSize{320, 160}));
    EXPECT_THAT(folder_names(out_), ElementsAre("asset.jpg"));
}

TEST_F(ThumbnailFile, ConcurrentRendersOfOneAssetNeverExposeAPartialFile) {
    // Two sources of different sizes, rendered over and over into one destination by several
    // threads while a reader keeps loading it, as the page would.
    const fs::path wide = sources_ / "wide.png";
    const fs::path tall = sources_ / "tall.png";
    write_png(wide, 300, 150);
    write_png(tall, 150, 300);
    const fs::path destination = out_ / "asset.jpg";
    ASSERT_TRUE(generate_thumbnail(wide, destination).has_value());
    const std::string wide_bytes = read_bytes(destination);
    ASSERT_TRUE(generate_thumbnail(tall, destination).has_value());
    const std::string tall_bytes = read_bytes(destination);

    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < 40; ++i) {
                if (!generate_thumbnail(w % 2 == 0 ? wide : tall, destination)) ++failures;
            }
        });
    }
    int reads = 0;
    int torn = 0;
    std::thread reader([&] {
        while (!done) {
            const std::string seen = read_bytes(destination);
            ++reads;
            if (seen != wide_bytes && seen != tall_bytes) ++torn;
        }
    });
    for (auto& writer : writers) writer.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures, 0);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_THAT(folder_names(out_), ElementsAre("asset.jpg"));
}

}  // namespace
}  // namespace quistal::thumbnails
