// Hostile and damaged files: declared sizes beyond the memory budget, files cut short.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <png.h>

#include "platform/image/byte_source.h"
#include "platform/image/decoders.h"
#include "platform/image/image_file.h"
#include "temp_dir.h"
#include "test_image_writers.h"

namespace quistal::image {
namespace {

using testing::TempDir;

using testing::load;

// Finds the first occurrence of `marker` in `bytes`.
std::size_t find(const std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& marker) {
  // When the marker is absent, the result is the size of `bytes`, which is not a valid index.
  // Callers here search only for markers their writer has put in.
  const auto it = std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end());
  return static_cast<std::size_t>(it - bytes.begin());
}

// Starts from a real 16 x 16 file and changes only the declared size, so the headers stay readable
// and the size is the one thing to object to.
std::vector<std::uint8_t> huge_jpeg() {
  auto bytes = testing::jpeg_rgb_bytes(testing::pattern_image(16, 16));
  // Baseline frame header: FF C0, length (2), precision (1), height (2), width (2).
  const std::size_t frame = find(bytes, {0xFF, 0xC0});
  // Height begins after the marker, the length and the precision, 2 + 2 + 1 = 5 bytes in, and
  // width 2 bytes later. JPEG stores the high byte first: 0xFD * 256 + 0xE8 = 65000.
  for (const std::size_t offset : {frame + 5, frame + 7}) {
    bytes[offset] = 0xFD;  // 65000 = 0xFDE8
    bytes[offset + 1] = 0xE8;
  }
  return bytes;
}

std::vector<std::uint8_t> huge_gif() {
  testing::GifFrame frame{.width = 1, .height = 1, .indices = {1}};
  // 65535 is the largest value a 16-bit GIF field holds. The only frame is 1 x 1, so the refusal
  // has to come from the canvas size.
  return testing::gif_bytes(65535, 65535, {0, 0, 0, 255, 255, 255}, {frame});
}

std::vector<std::uint8_t> huge_bmp() {
  testing::BmpLayout layout{.width = 1, .height = 1, .pixels = {1, 2, 3}};
  auto bytes = testing::bmp_bytes(layout);
  // The 14-byte file header is followed by the info header, whose width and height are at its
  // offsets 4 and 8, hence 18 and 22.
  for (const std::size_t offset : {std::size_t{18}, std::size_t{22}}) {
    const std::uint32_t size = 60000;
    std::memcpy(bytes.data() + offset, &size, 4);
  }
  return bytes;
}

std::vector<std::uint8_t> huge_webp() {
  std::vector<std::uint8_t> rgb(4 * 4 * 3, 90);
  auto bytes = testing::webp_lossless_bytes(4, 4, rgb, false);
  // The lossless header after the 0x2F signature packs width - 1 and height - 1 in 14 bits each.
  const std::size_t header = find(bytes, {'V', 'P', '8', 'L'}) + 8;
  const std::uint32_t packed = (16383u - 1) | ((16383u - 1) << 14);
  std::uint32_t bits = 0;
  std::memcpy(&bits, bytes.data() + header + 1, 4);
  // Keeps the top 4 bits, which are not part of the sizes, and replaces the lower 28. The value is
  // copied out and back because it need not be aligned.
  bits = (bits & 0xF0000000u) | packed;
  std::memcpy(bytes.data() + header + 1, &bits, 4);
  return bytes;
}

TEST(DecodeLimits, DeclaredSizesBeyondTheBudgetFailWithoutDecoding) {
  TempDir dir;
  struct Case {
    std::string file;
    std::function<void(const std::filesystem::path&)> write;
    std::string size;
  };
  const Case cases[] = {
      {"huge.png", [](const auto& p) { testing::write_file(p, testing::png_declaring(60000, 60000)); }, "60000 x 60000"},
      {"huge.jpg", [](const auto& p) { testing::write_file(p, huge_jpeg()); }, "65000 x 65000"},
      {"huge.gif", [](const auto& p) { testing::write_file(p, huge_gif()); }, "65535 x 65535"},
      {"huge.bmp", [](const auto& p) { testing::write_file(p, huge_bmp()); }, "60000 x 60000"},
      {"huge.webp", [](const auto& p) { testing::write_file(p, huge_webp()); }, "16383 x 16383"},
      {"huge.tif",
       [](const auto& p) {
         // Declares 60000 rows but supplies samples for 4, so the file takes 720,000 bytes of
         // pixels instead of 10.8 billion.
         testing::write_tiff(p, {{.width = 60000, .height = 60000,
                                  .samples = std::vector<std::uint8_t>(60000 * 3 * 4),
                                  .rows_to_write = 4}});
       },
       "60000 x 60000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir / c.file;
    c.write(path);
    auto image = load(path);
    ASSERT_FALSE(image);
    // The full text is compared, so each format has to read the declared size and refuse for the
    // budget, not for damaged data. The smallest case, 16383 x 16383, needs about 805 million
    // bytes at 3 a pixel, against a limit of about 537 million.
    EXPECT_EQ(image.error(), "failed to decode image " + path.string() + ": image of " + c.size +
                                 " pixels exceeds the decoding memory limit of 512 MiB");
  }
}

TEST(DecodeLimits, ProgressiveJpegCountsItsCoefficientMemory) {
  // A progressive file keeps every DCT coefficient of the full image (2 bytes each) whatever
  // the output scale; a baseline file decoded at 1/8 needs only its small output.
  const RgbImage source = testing::pattern_image(800, 800);
  const auto progressive = testing::jpeg_rgb_bytes(source, 90, true);
  const auto baseline = testing::jpeg_rgb_bytes(source, 90, false);
  // The limit is 1,048,576 bytes. The scaled output takes 100 * 100 * 3 = 30,000, while the
  // coefficients of one full-size component alone take 800 * 800 * 2 = 1,280,000.
  DecodeRequest request{.budget_bytes = 1024 * 1024, .thumbnail_box = PixelSize{100, 100}};

  MemorySource baseline_source(baseline);
  auto small = decode_jpeg(baseline_source, request);
  ASSERT_TRUE(small) << small.error();
  EXPECT_EQ(small->image.size(), (PixelSize{100, 100}));
  EXPECT_EQ(small->full_size, (PixelSize{800, 800}));

  MemorySource progressive_source(progressive);
  auto refused = decode_jpeg(progressive_source, request);
  ASSERT_FALSE(refused);
  // The decoder is called directly here, so the message lacks the prefix with the file path that
  // `load` adds.
  EXPECT_EQ(refused.error(), "image of 800 x 800 pixels exceeds the decoding memory limit of 1 MiB");
}

// Takes its own copy, so the caller's bytes stay whole for the next cut. `keep` must not exceed
// the size, or the resize would append zeros.
std::vector<std::uint8_t> cut(std::vector<std::uint8_t> bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

TEST(DecodeLimits, FilesCutShortFailCleanly) {
  TempDir dir;
  const RgbImage pattern = testing::pattern_image(64, 48);
  std::vector<std::uint8_t> indices(64 * 48);
  // 7 and 256 have no common factor, so 256 consecutive pixels use each palette entry once and the
  // image does not shrink to a few runs.
  for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = static_cast<std::uint8_t>(i * 7 % 256);
  std::vector<std::uint8_t> palette;
  for (int i = 0; i < 256; ++i) {
    palette.insert(palette.end(), {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i),
                                   static_cast<std::uint8_t>(i * 3)});
  }
  std::vector<std::uint8_t> bgr = pattern.pixels;
  // BMP stores blue first, so red and blue change places in a copy of the pattern.
  for (std::size_t i = 0; i + 2 < bgr.size(); i += 3) std::swap(bgr[i], bgr[i + 2]);
  testing::write_tiff(dir / "whole.tif", {{.width = 64, .height = 48, .samples = pattern.pixels}});

  struct Case {
    std::string file;
    std::vector<std::uint8_t> whole;
  };
  const Case cases[] = {
      {"a.jpg", testing::jpeg_rgb_bytes(pattern)},
      {"p.jpg", testing::jpeg_rgb_bytes(pattern, 95, true)},
      {"a.png", testing::png_rgb_bytes(pattern)},
      {"a.gif", testing::gif_bytes(64, 48, palette, {{.width = 64, .height = 48, .indices = indices}})},
      {"a.bmp", testing::bmp_bytes({.width = 64, .height = 48, .pixels = bgr})},
      {"a.tif", testing::read_file(dir / "whole.tif")},
      {"a.webp", testing::webp_lossless_bytes(64, 48, pattern.pixels, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto path = dir / c.file;
    testing::write_file(path, c.whole);
    auto whole = load(path);
    // The complete file has to load first; otherwise a failure below could come from the writer
    // and not from the cut.
    ASSERT_TRUE(whole) << whole.error();
    // Cut inside the header and halfway through the pixel data.
    for (const std::size_t keep : {std::size_t{12}, c.whole.size() / 2}) {
      SCOPED_TRACE(keep);
      testing::write_file(path, cut(c.whole, keep));
      auto image = load(path);
      ASSERT_FALSE(image);
      // Only the prefix is compared, because the reason after it differs between formats and cuts.
      EXPECT_TRUE(image.error().starts_with("failed to decode image " + path.string() + ": "))
          << image.error();
    }
  }
}

TEST(DecodeLimits, TruncatedJpegReportsThePrematureEnd) {
  TempDir dir;
  const auto whole = testing::jpeg_rgb_bytes(testing::pattern_image(64, 64));
  const auto path = dir / "cut.jpg";
  // Two thirds leave the headers intact and end the file within the compressed data. libjpeg by
  // itself only warns about this and fills in the rest, so the loader has to turn that warning
  // into an error.
  testing::write_file(path, cut(whole, whole.size() * 2 / 3));
  auto image = load(path);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error(), "failed to decode image " + path.string() + ": Premature end of JPEG file");
}

}  // namespace
}  // namespace quistal::image
