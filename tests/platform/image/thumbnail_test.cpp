/*
 * Checks how thumbnails are made, from the size arithmetic up to whole files. The first tests hold
 * thumbnail_size and resize_fast to values worked out by hand; the later ones build real PNG, JPEG
 * and BMP data with the test writers and decode it, mostly through thumbnail_of. Because
 * resize_fast is pinned down on its own first, later tests can use it as the reference for
 * decoders that already shrink while reading. The tests that need a box share kBox, so an expected
 * thumbnail has a longer side of 320 whenever the source has pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/image/byte_source.h"
#include "platform/image/decoders.h"
#include "platform/image/image_file.h"
#include "platform/image/resize.h"
#include "temp_dir.h"
#include "test_image_writers.h"

namespace quistal::image {
namespace {

using testing::TempDir;

// Square, so the longer side alone sets the scale for wide and tall sources alike.
constexpr PixelSize kBox{320, 320};

// Takes the format from detect_format instead of from the caller, and passes on the first error
// unchanged so that a test can print it.
std::expected<RgbImage, std::string> thumbnail_of(const std::filesystem::path& path) {
  auto file = ImageFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto format = file->detect_format();
  if (!format) return std::unexpected(format.error());
  return file->decode_thumbnail(*format, kBox);
}

// Averages over single channel samples, not whole pixels. The 8-bit samples are promoted to int
// before the subtraction, so a negative difference survives until std::abs. Both images must have
// the same size, and `a` must not be empty, since its sample count is the divisor.
double mean_abs_difference(const RgbImage& a, const RgbImage& b) {
  double total = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) total += std::abs(a.pixels[i] - b.pixels[i]);
  return total / static_cast<double>(a.pixels.size());
}

TEST(ThumbnailSize, LongerSideBecomesTheBoxAndSmallImagesAreEnlarged) {
  struct Case {
    PixelSize source;
    PixelSize expected;
  };
  // The shorter side is scaled by 320 / longer side, rounded, and kept at 1 or more: 1 x 2000
  // would give 0.16 and still expects 1. The 2.5 case tells rounding away from zero (3) from
  // rounding to even (2), which the 1.5 case cannot do. A source with a zero side gives 0 x 0
  // rather than a division by zero or a forced 1.
  const Case cases[] = {
      {{4000, 3000}, {320, 240}},
      {{100, 50}, {320, 160}},
      {{1, 2000}, {1, 320}},
      {{2000, 1}, {320, 1}},
      {{320, 320}, {320, 320}},
      {{1, 1}, {320, 320}},
      {{3, 2}, {320, 213}},     // 213.33
      {{640, 3}, {320, 2}},     // 1.5 rounds away from zero
      {{640, 5}, {320, 3}},     // 2.5 likewise
      {{0, 10}, {0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(thumbnail_size(c.source, kBox), c.expected)
        << c.source.width << " x " << c.source.height;
  }
}

TEST(ResizeFast, ShrinkingAveragesTheCoveredArea) {
  RgbImage row;
  row.width = 4;
  row.height = 1;
  row.pixels = {0, 10, 20, 100, 110, 120, 200, 210, 220, 50, 60, 70};
  // Each output pixel covers two source pixels, channel by channel: red is (0 + 100) / 2 = 50,
  // then (200 + 50) / 2 = 125.
  const RgbImage half = resize_fast(row, {2, 1});
  EXPECT_EQ(half.pixels, (std::vector<std::uint8_t>{50, 60, 70, 125, 135, 145}));
  // Three into two: output 0 covers source 0 and half of 1.
  row.width = 3;
  // With 1.5 source pixels per output, the middle one is shared: (0 + 90 / 2) / 1.5 = 30 and (90 /
  // 2 + 30) / 1.5 = 50.
  row.pixels = {0, 0, 0, 90, 90, 90, 30, 30, 30};
  EXPECT_EQ(resize_fast(row, {2, 1}).pixels, (std::vector<std::uint8_t>{30, 30, 30, 50, 50, 50}));
}

TEST(ResizeFast, EnlargingInterpolatesBetweenPixelCentres) {
  RgbImage row;
  row.width = 2;
  row.height = 1;
  row.pixels = {0, 0, 0, 200, 200, 200};
  // Output centre x lies at (x + 0.5) / 2 - 0.5 in source pixels: -0.25, 0.25, 0.75 and 1.25. The
  // outer two are clamped to the edge pixels, the inner two give 200 * 0.25 = 50 and 200 * 0.75 =
  // 150. All three rows must agree because there is only one source row.
  const RgbImage wide = resize_fast(row, {4, 3});
  ASSERT_EQ(wide.size(), (PixelSize{4, 3}));
  for (std::uint32_t y = 0; y < 3; ++y) {
    std::vector<std::uint8_t> reds;
    for (std::uint32_t x = 0; x < 4; ++x) reds.push_back(wide.pixels[(y * 4 + x) * 3]);
    EXPECT_EQ(reds, (std::vector<std::uint8_t>{0, 50, 150, 200})) << "row " << y;
  }
}

TEST(ResizeFast, FlatColourStaysExactAtAnyScale) {
  const RgbImage flat = testing::flat_image(997, 13, 201, 7, 99);
  // Shrinks both sides, collapses to one pixel, then enlarges both sides. Weights that do not add
  // up to exactly one would shift a flat colour by a step.
  for (const PixelSize target : {PixelSize{320, 4}, PixelSize{1, 1}, PixelSize{1500, 40}}) {
    EXPECT_EQ(resize_fast(flat, target), testing::flat_image(target.width, target.height, 201, 7, 99));
  }
}

TEST(Thumbnail, EveryFormatFitsTheBox) {
  TempDir dir;
  const RgbImage wide = testing::pattern_image(100, 50);
  testing::write_file(dir / "wide.png", testing::png_rgb_bytes(wide));
  testing::write_file(dir / "tall.png", testing::png_rgb_bytes(testing::pattern_image(1, 2000)));
  testing::write_file(dir / "photo.jpg", testing::jpeg_rgb_bytes(testing::pattern_image(4000, 3000), 80));
  // PNG data under a JPEG name: it decodes only if the content, not the extension, picks the
  // decoder.
  testing::write_file(dir / "png-named.jpg", testing::png_rgb_bytes(wide));
  struct Case {
    std::string file;
    PixelSize expected;
  };
  const Case cases[] = {
      {"wide.png", {320, 160}},
      {"tall.png", {1, 320}},
      {"photo.jpg", {320, 240}},
      {"png-named.jpg", {320, 160}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto thumbnail = thumbnail_of(dir / c.file);
    ASSERT_TRUE(thumbnail) << thumbnail.error();
    EXPECT_EQ(thumbnail->size(), c.expected);
    EXPECT_EQ(thumbnail->pixels.size(), std::size_t{c.expected.width} * c.expected.height * 3);
  }
}

TEST(Thumbnail, ImageWithoutPixelsHasNoThumbnail) {
  // A BMP may declare zero rows. It decodes to an empty image (which the exact resize turns
  // black), but no box-fitting ratio exists for it, so there is no thumbnail.
  TempDir dir;
  const auto path = dir / "empty.bmp";
  testing::write_file(path, testing::bmp_bytes({.width = 5, .height = 0}));
  auto file = ImageFile::open(path);
  ASSERT_TRUE(file) << file.error();
  // The format is given outright, and the same open file is decoded twice, so the thumbnail call
  // must not depend on where the first decode stopped reading.
  auto decoded = file->decode(ImageFormat::Bmp);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_TRUE(decoded->empty());
  auto thumbnail = file->decode_thumbnail(ImageFormat::Bmp, kBox);
  ASSERT_FALSE(thumbnail);
  EXPECT_EQ(thumbnail.error(), "failed to decode image " + path.string() + ": image has no pixels");
}

TEST(Thumbnail, TransparentPngKeepsItsColourChannels) {
  TempDir dir;
  // Fully transparent orange: blending with any background would change it.
  std::vector<std::uint8_t> rgba;
  // Color type 6 is RGBA, four bytes per pixel. Weighting the colours by alpha would lose them as
  // well, since alpha is 0 everywhere.
  for (int i = 0; i < 40 * 20; ++i) rgba.insert(rgba.end(), {240, 120, 30, 0});
  testing::write_file(dir / "clear.png",
                      testing::png_bytes({.width = 40, .height = 20, .color_type = 6, .rows = rgba}));
  auto thumbnail = thumbnail_of(dir / "clear.png");
  ASSERT_TRUE(thumbnail) << thumbnail.error();
  EXPECT_EQ(*thumbnail, testing::flat_image(320, 160, 240, 120, 30));
}

TEST(Thumbnail, PngShrunkWhileDecodingMatchesShrinkingTheWholeImage) {
  TempDir dir;
  const RgbImage source = testing::pattern_image(1001, 643);
  // Interlaced rows arrive in several passes instead of once from top to bottom, so shrinking on
  // the fly needs separate care there; both layouts must still give the same bytes. Each pass
  // overwrites the same file.
  for (const bool interlaced : {false, true}) {
    SCOPED_TRACE(interlaced ? "interlaced" : "plain");
    const auto path = dir / "big.png";
    testing::write_file(path, testing::png_bytes({.width = 1001, .height = 643,
                                                  .interlaced = interlaced, .rows = source.pixels}));
    auto thumbnail = thumbnail_of(path);
    ASSERT_TRUE(thumbnail) << thumbnail.error();
    // 643 * 320 / 1001 = 205.55, hence 206 rows. The comparison is exact because PNG is lossless.
    EXPECT_EQ(*thumbnail, resize_fast(source, {320, 206}));
  }
}

TEST(Thumbnail, JpegDecodesAtTheSmallestDctScaleThatCoversTheThumbnail) {
  struct Case {
    PixelSize source;
    PixelSize decoded;  // ceil(source * m / 8) for the smallest m that covers the thumbnail
  };
  const Case cases[] = {
      {{4000, 3000}, {500, 375}},  // 1/8 already covers 320 x 240
      {{1000, 750}, {375, 282}},   // 1/8 and 2/8 are too small, 3/8 covers 320 x 240
      {{2560, 100}, {320, 13}},    // 1/8 gives exactly the thumbnail's 320 x 13 (12.5 rounded up)
      {{300, 200}, {300, 200}},    // enlarged: decoded at full size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source.width) + " x " + std::to_string(c.source.height));
    const auto bytes = testing::jpeg_rgb_bytes(testing::flat_image(c.source.width, c.source.height,
                                                                   30, 140, 220));
    MemorySource source(bytes);
    auto decoded = decode_jpeg(source, {.thumbnail_box = kBox});
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->image.size(), c.decoded);
    // The full size has to travel with the reduced image, because rounding up distorts the ratio:
    // fitting 375 x 282 into the box would give 320 x 241, while the source 1000 x 750 gives 320 x
    // 240.
    EXPECT_EQ(decoded->full_size, c.source);
  }
}

TEST(Thumbnail, ReducedJpegDecodeLooksLikeTheFullDecode) {
  TempDir dir;
  // Smooth photo-like content: gradients with a soft disc.
  RgbImage photo;
  photo.width = 2400;
  photo.height = 1600;
  for (std::uint32_t y = 0; y < photo.height; ++y) {
    for (std::uint32_t x = 0; x < photo.width; ++x) {
      // Subtracting a double keeps the unsigned coordinates from wrapping left of and above the
      // centre.
      const double dx = x - 1200.0, dy = y - 800.0;
      // Runs from 1 at the centre to nearly 0 in the corners, so blue stays between 40 and 240 and
      // fits a byte.
      const double disc = std::exp(-(dx * dx + dy * dy) / (2 * 300.0 * 300.0));
      photo.pixels.insert(photo.pixels.end(),
                          {static_cast<std::uint8_t>(x * 255 / photo.width),
                           static_cast<std::uint8_t>(y * 255 / photo.height),
                           static_cast<std::uint8_t>(40 + 200 * disc)});
    }
  }
  const auto path = dir / "photo.jpg";
  testing::write_file(path, testing::jpeg_rgb_bytes(photo, 90));
  auto thumbnail = thumbnail_of(path);
  ASSERT_TRUE(thumbnail) << thumbnail.error();
  auto file = ImageFile::open(path);
  ASSERT_TRUE(file);
  auto full = file->decode(ImageFormat::Jpeg);
  ASSERT_TRUE(full) << full.error();
  // Here 1/8 scale gives 300 x 200, too small for 320 x 213, so the thumbnail comes from a 600 x
  // 400 decode. That path and this one round and filter differently, so they are compared by mean
  // difference, not for equality.
  const RgbImage from_full = resize_fast(*full, thumbnail->size());
  EXPECT_EQ(thumbnail->size(), (PixelSize{320, 213}));
  EXPECT_LT(mean_abs_difference(*thumbnail, from_full), 1.5);
}

}  // namespace
}  // namespace quistal::image
