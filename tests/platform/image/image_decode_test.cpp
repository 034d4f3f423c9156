/*
 * Checks image decoding end to end: synthetic pixels are written to a temporary file in some
 * format, read back through load or ImageFile, and compared with the pixels they came from.
 * Lossless formats must match exactly, while JPEG gets a small tolerance. Alpha is expected to be
 * dropped, orientation tags to be ignored, and multi-page or animated files to yield their first
 * picture. The last tests go through ImageFile directly, opening first, then detecting the format
 * from content, then decoding, and they pin the exact error texts.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>

#include "../../support/fifo_guard.h"
#include "platform/image/image_file.h"
#include "temp_dir.h"
#include "test_image_writers.h"

namespace quistal::image {
namespace {

using testing::TempDir;

using testing::load;

// The byte operands are promoted to int before the subtraction, so a negative difference does not
// wrap. The loop runs over a's size and divides by it, so a must not be empty and b must be at
// least as long; the caller compares the sizes first.
double mean_abs_difference(const RgbImage& a, const RgbImage& b) {
  double total = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) total += std::abs(a.pixels[i] - b.pixels[i]);
  return total / static_cast<double>(a.pixels.size());
}

// Adds a fourth sample per pixel after the RGB ones.
std::vector<std::uint8_t> with_fourth(const RgbImage& image, std::uint8_t (*fourth)(std::size_t)) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < image.pixels.size() / 3; ++i) {
    out.insert(out.end(), {image.pixels[i * 3], image.pixels[i * 3 + 1], image.pixels[i * 3 + 2],
                           fourth(i)});
  }
  return out;
}

// Alpha values from fully transparent to opaque, so that blending would show.
std::uint8_t varied_alpha(std::size_t i) { return static_cast<std::uint8_t>((i * 37) % 256); }

// BMP stores blue first. Swapping the first and third byte of each pixel leaves green in place,
// and doing it twice gives the input back.
std::vector<std::uint8_t> to_bgr(const RgbImage& image) {
  std::vector<std::uint8_t> out = image.pixels;
  for (std::size_t i = 0; i + 2 < out.size(); i += 3) std::swap(out[i], out[i + 2]);
  return out;
}

// A palette image: indices of a 16-entry palette and the RGB image they stand for.
struct PaletteImage {
  std::vector<std::uint8_t> palette;
  std::vector<std::uint8_t> indices;
  RgbImage rgb;
};

// Builds indices and RGB pixels side by side from one palette, so the same object serves as writer
// input and as expected result. The channel formulas stay within a byte up to i = 15, which is
// (240, 120, 115), and all 16 colours differ, so a wrong index shows up as a wrong colour.
PaletteImage palette_image(std::uint32_t width, std::uint32_t height) {
  PaletteImage result;
  for (int i = 0; i < 16; ++i) {
    result.palette.insert(result.palette.end(), {static_cast<std::uint8_t>(i * 16),
                                                 static_cast<std::uint8_t>(255 - i * 9),
                                                 static_cast<std::uint8_t>(i * 5 + 40)});
  }
  result.rgb.width = width;
  result.rgb.height = height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Steps of 3 and 5 modulo 16 make horizontal and vertical neighbours differ, which exposes
      // shifted rows or columns. At x = 4, y = 1 the index is (12 + 5) % 16 = 1, giving the colour
      // (16, 246, 45).
      const std::uint8_t index = static_cast<std::uint8_t>((x * 3 + y * 5) % 16);
      result.indices.push_back(index);
      result.rgb.pixels.insert(result.rgb.pixels.end(), result.palette.begin() + index * 3,
                               result.palette.begin() + index * 3 + 3);
    }
  }
  return result;
}

// GoogleTest builds a new fixture for each test, so every test has its own folder and can use
// fixed file names. Saving the same name twice within a test targets the same file.
class ImageDecodeTest : public ::testing::Test {
 public:
  std::filesystem::path save(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const auto path = dir_ / name;
    testing::write_file(path, bytes);
    return path;
  }
  // For writers that take a path instead of returning bytes, such as write_tiff, and for files
  // that are meant to be missing. It creates nothing itself.
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

// The writer is a callback taking the fixture, so a case's file is produced when the loop reaches
// it, inside that case's trace, rather than while the table is built.
struct ExactCase {
  std::string name;
  std::function<std::filesystem::path(ImageDecodeTest&)> write;
  RgbImage expected;
};

TEST_F(ImageDecodeTest, LosslessFilesOfEveryFormatDecodeToTheirExactPixels) {
  // Odd sizes, so that row padding and row order mistakes show.
  const RgbImage pattern = testing::pattern_image(13, 7);
  const PaletteImage palette = palette_image(13, 7);
  const std::vector<ExactCase> cases = {
      {"png", [&](ImageDecodeTest& t) { return t.save("a.png", testing::png_rgb_bytes(pattern)); },
       pattern},
      {"interlaced png",
       [&](ImageDecodeTest& t) {
         // The rows are handed over in natural order and the expected pixels are the same pattern,
         // so the decoder has to put the interlace passes back together.
         testing::PngLayout layout{.width = 13, .height = 7, .interlaced = true, .rows = pattern.pixels};
         return t.save("i.png", testing::png_bytes(layout));
       },
       pattern},
      {"palette png",
       [&](ImageDecodeTest& t) {
         testing::PngLayout layout{.width = 13, .height = 7, .color_type = PNG_COLOR_TYPE_PALETTE,
                               .rows = palette.indices, .palette = palette.palette};
         return t.save("p.png", testing::png_bytes(layout));
       },
       palette.rgb},
      {"gif",
       [&](ImageDecodeTest& t) {
         testing::GifFrame frame{.width = 13, .height = 7, .indices = palette.indices};
         return t.save("a.gif", testing::gif_bytes(13, 7, palette.palette, {frame}));
       },
       palette.rgb},
      {"interlaced gif",
       [&](ImageDecodeTest& t) {
         // An interlaced GIF of 7 rows stores them in the order 0, 4, 2, 6, 1, 3, 5. The expected
         // image is still in top-to-bottom order, so a decoder that kept the stored order would
         // fail.
         testing::GifFrame frame{.width = 13, .height = 7, .interlaced = true,
                                 .indices = palette.indices};
         return t.save("i.gif", testing::gif_bytes(13, 7, palette.palette, {frame}));
       },
       palette.rgb},
      {"bmp bottom-up",
       [&](ImageDecodeTest& t) {
         // BMP pads rows to a multiple of four bytes: 13 pixels take 39 bytes and one of padding.
         // A positive height means that the bottom row comes first in the file.
         testing::BmpLayout layout{.width = 13, .height = 7, .pixels = to_bgr(pattern)};
         return t.save("a.bmp", testing::bmp_bytes(layout));
       },
       pattern},
      {"bmp top-down",
       [&](ImageDecodeTest& t) {
         // The negative height marks top-down storage. The expected pattern stays the same, so the
         // decoder has to use the absolute height and leave the rows unflipped.
         testing::BmpLayout layout{.width = 13, .height = -7, .pixels = to_bgr(pattern)};
         return t.save("t.bmp", testing::bmp_bytes(layout));
       },
       pattern},
      {"bmp palette",
       [&](ImageDecodeTest& t) {
         testing::BmpLayout layout{.width = 13, .height = 7, .bits_per_pixel = 8,
                               .pixels = palette.indices};
         // BMP colour table entries are four bytes: blue, green, red and a reserved zero. The RGB
         // palette is therefore reversed entry by entry and padded.
         for (std::size_t i = 0; i < palette.palette.size(); i += 3) {
           layout.palette.insert(layout.palette.end(), {palette.palette[i + 2], palette.palette[i + 1],
                                                    palette.palette[i], 0});
         }
         return t.save("p.bmp", testing::bmp_bytes(layout));
       },
       palette.rgb},
      {"tiff",
       [&](ImageDecodeTest& t) {
         testing::write_tiff(t.path("a.tif"), {{.width = 13, .height = 7, .samples = pattern.pixels}});
         return t.path("a.tif");
       },
       pattern},
      {"tiff palette",
       [&](ImageDecodeTest& t) {
         testing::TiffPage page{.width = 13, .height = 7, .samples_per_pixel = 1,
                                .photometric = PHOTOMETRIC_PALETTE, .samples = palette.indices};
         // A TIFF colour map holds all reds, then all greens, then all blues, as 16-bit values.
         // With 8-bit indices that is three runs of 256; entries from 16 up stay zero because no
         // index refers to them.
         page.colormap.assign(3 * 256, 0);
         for (std::size_t i = 0; i < 16; ++i) {
           for (std::size_t channel = 0; channel < 3; ++channel) {
             // Multiplying by 257 maps 0..255 exactly onto 0..65535. Green of entry 2 is 237, so
             // slot 256 + 2 = 258 receives 60909.
             page.colormap[channel * 256 + i] =
                 static_cast<std::uint16_t>(palette.palette[i * 3 + channel] * 257);
           }
         }
         testing::write_tiff(t.path("p.tif"), {page});
         return t.path("p.tif");
       },
       palette.rgb},
      {"webp lossless",
       [&](ImageDecodeTest& t) {
         return t.save("a.webp", testing::webp_lossless_bytes(13, 7, pattern.pixels, false));
       },
       pattern},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = c.write(*this);
    auto image = load(path);
    // An assertion that stops the test is needed here, because the lines below dereference the
    // result and a failed load holds no image. The error text is printed as the reason.
    ASSERT_TRUE(image) << image.error();
    // Width and height are compared on their own because the pixel vectors cannot tell shapes
    // apart: 13x7 and 7x13 both hold 273 bytes.
    EXPECT_EQ(image->width, c.expected.width);
    EXPECT_EQ(image->height, c.expected.height);
    EXPECT_EQ(image->pixels, c.expected.pixels);
  }
}

TEST_F(ImageDecodeTest, JpegDecodesCloseToItsSource) {
  // Smooth colour, as a photo has it; chroma subsampling would blur a sharper pattern.
  RgbImage source;
  source.width = 40;
  source.height = 24;
  // The factors keep the gradients inside a byte: red reaches 234, green 230, and blue falls no
  // lower than 200 - 78 - 69 = 53. A wrap would put a hard edge into the image and raise the JPEG
  // error.
  for (std::uint32_t y = 0; y < 24; ++y) {
    for (std::uint32_t x = 0; x < 40; ++x) {
      source.pixels.insert(source.pixels.end(), {static_cast<std::uint8_t>(x * 6),
                                                 static_cast<std::uint8_t>(y * 10),
                                                 static_cast<std::uint8_t>(200 - x * 2 - y * 3)});
    }
  }
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "baseline");
    const auto path = save("a.jpg", testing::jpeg_rgb_bytes(source, 100, progressive));
    auto image = load(path);
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->size(), source.size());
    // The limit applies to the average, so single samples may be further off than 2 as long as the
    // whole image stays close.
    EXPECT_LT(mean_abs_difference(*image, source), 2.0);
  }
}

TEST_F(ImageDecodeTest, GreyImagesAreReplicatedIntoThreeChannels) {
  std::vector<std::uint8_t> grey;
  // The 128 samples run from 0 to 254 in steps of 2, so they cover nearly the full range without
  // wrapping.
  for (int i = 0; i < 16 * 8; ++i) grey.push_back(static_cast<std::uint8_t>(i * 2));
  // The three channels must be identical even for JPEG; the tolerance applies just to the distance
  // from the source grey. A failed ASSERT in here leaves the lambda, not the whole test, so the
  // remaining formats are still tried.
  auto expect_grey = [&](const std::filesystem::path& path, int tolerance) {
    auto image = load(path);
    ASSERT_TRUE(image) << image.error();
    ASSERT_EQ(image->size(), (PixelSize{16, 8}));
    for (std::size_t i = 0; i < grey.size(); ++i) {
      EXPECT_EQ(image->pixels[i * 3], image->pixels[i * 3 + 1]);
      EXPECT_EQ(image->pixels[i * 3], image->pixels[i * 3 + 2]);
      EXPECT_NEAR(image->pixels[i * 3], grey[i], tolerance) << "pixel " << i;
    }
  };
  {
    SCOPED_TRACE("grey jpeg");
    expect_grey(save("g.jpg", testing::jpeg_bytes(16, 8, 1, grey, 100)), 3);
  }
  {
    SCOPED_TRACE("grey png");
    testing::PngLayout layout{.width = 16, .height = 8, .color_type = PNG_COLOR_TYPE_GRAY, .rows = grey};
    expect_grey(save("g.png", testing::png_bytes(layout)), 0);
  }
  {
    SCOPED_TRACE("grey tiff");
    testing::write_tiff(path("g.tif"), {{.width = 16, .height = 8, .samples_per_pixel = 1,
                                         .photometric = PHOTOMETRIC_MINISBLACK, .samples = grey}});
    expect_grey(path("g.tif"), 0);
  }
}

TEST_F(ImageDecodeTest, LowBitDepthGreyPngIsStretchedToFullRange) {
  // One row of 8 pixels at 1, 2 and 4 bits; the byte 0b00011011 etc. packs the levels.
  struct Case {
    int bit_depth;
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> expected;
  };
  // Samples are packed from the high bit down and scaled so that the largest level becomes 255:
  // times 255 at 1 bit, 85 at 2 bits and 17 at 4 bits. The byte 0x58 therefore gives 5 * 17 = 85
  // and 8 * 17 = 136.
  const Case cases[] = {
      {1, {0b10110001}, {255, 0, 255, 255, 0, 0, 0, 255}},
      {2, {0b00011011, 0b11100100}, {0, 85, 170, 255, 255, 170, 85, 0}},
      {4, {0x0F, 0x58, 0xA3, 0x71}, {0, 255, 85, 136, 170, 51, 119, 17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bit_depth);
    testing::PngLayout layout{.width = 8, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY,
                          .bit_depth = c.bit_depth, .rows = c.row};
    auto image = load(save("low.png", testing::png_bytes(layout)));
    ASSERT_TRUE(image) << image.error();
    // Checking the first and the last channel shows that the grey level was also spread over the
    // RGB triple.
    for (std::size_t x = 0; x < 8; ++x) {
      EXPECT_EQ(image->pixels[x * 3], c.expected[x]) << "x " << x;
      EXPECT_EQ(image->pixels[x * 3 + 2], c.expected[x]) << "x " << x;
    }
  }
}

// Pixel 0 has alpha 0 and the later alphas vary, so blending against any background would change
// colours somewhere. The expected image is the colour samples as they were before the fourth one
// was added.
TEST_F(ImageDecodeTest, AlphaIsDroppedNotBlended) {
  const RgbImage colours = testing::pattern_image(9, 5);
  const auto rgba = with_fourth(colours, varied_alpha);
  std::vector<std::uint8_t> bgra = with_fourth(colours, varied_alpha);
  // The step is four bytes here, so blue and red trade places while the alpha byte stays last,
  // which is the order of a 32-bit BMP.
  for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
  const std::vector<ExactCase> cases = {
      {"rgba png",
       [&](ImageDecodeTest& t) {
         testing::PngLayout layout{.width = 9, .height = 5, .color_type = PNG_COLOR_TYPE_RGB_ALPHA,
                               .rows = rgba};
         return t.save("a.png", testing::png_bytes(layout));
       },
       colours},
      {"rgba tiff, unassociated alpha",
       [&](ImageDecodeTest& t) {
         testing::write_tiff(t.path("u.tif"), {{.width = 9, .height = 5, .samples_per_pixel = 4,
                                                .extra_sample = EXTRASAMPLE_UNASSALPHA,
                                                .samples = rgba}});
         return t.path("u.tif");
       },
       colours},
      {"rgba tiff, associated alpha",
       [&](ImageDecodeTest& t) {
         // Associated alpha means that the colours count as already multiplied by alpha. The
         // expected result is still the stored samples, so the decoder must not divide the alpha
         // back out.
         testing::write_tiff(t.path("s.tif"), {{.width = 9, .height = 5, .samples_per_pixel = 4,
                                                .extra_sample = EXTRASAMPLE_ASSOCALPHA,
                                                .samples = rgba}});
         return t.path("s.tif");
       },
       colours},
      {"rgba webp",
       [&](ImageDecodeTest& t) {
         return t.save("a.webp", testing::webp_lossless_bytes(9, 5, rgba, true));
       },
       colours},
      {"bgra bmp",
       [&](ImageDecodeTest& t) {
         testing::BmpLayout layout{.width = 9, .height = 5, .bits_per_pixel = 32, .pixels = bgra};
         return t.save("a.bmp", testing::bmp_bytes(layout));
       },
       colours},
  };
  for (const ExactCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = load(c.write(*this));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->pixels, c.expected.pixels);
  }
}

TEST_F(ImageDecodeTest, GreyAlphaAndPaletteTransparencyAreDropped) {
  {
    SCOPED_TRACE("grey + alpha png");
    // The row alternates grey and alpha. The first pixel is fully transparent with grey 10 and
    // must still come out as (10, 10, 10).
    testing::PngLayout layout{.width = 3, .height = 1, .color_type = PNG_COLOR_TYPE_GRAY_ALPHA,
                          .rows = {10, 0, 128, 128, 250, 255}};
    auto image = load(save("ga.png", testing::png_bytes(layout)));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{10, 10, 10, 128, 128, 128, 250, 250, 250}));
  }
  {
    SCOPED_TRACE("palette png with tRNS");
    // Two transparency values cover three palette entries: entry 0 is invisible, entry 1 has alpha
    // 77 and entry 2 is opaque by default. The palette colours have to survive in all three cases.
    testing::PngLayout layout{.width = 3, .height = 1, .color_type = PNG_COLOR_TYPE_PALETTE,
                          .rows = {0, 1, 2}, .palette = {200, 100, 50, 1, 2, 3, 40, 50, 60},
                          .transparency = {0, 77}};
    auto image = load(save("pt.png", testing::png_bytes(layout)));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{200, 100, 50, 1, 2, 3, 40, 50, 60}));
  }
}

TEST_F(ImageDecodeTest, SixteenBitSamplesAreScaledToEightBits) {
  // 65535 / 257 = 255; 32896 = 128 * 257; 4660 / 257 = 18.1; 32639 / 257 = 126.99.
  const std::vector<std::uint16_t> samples = {0, 65535, 32896, 4660, 32639, 257};
  const std::vector<std::uint8_t> expected = {0, 255, 128, 18, 127, 1};
  {
    SCOPED_TRACE("png");
    std::vector<std::uint8_t> big_endian;
    // PNG stores 16-bit samples with the high byte first whatever the host order, so 4660, which
    // is 0x1234, is written as 0x12, 0x34.
    for (const std::uint16_t s : samples) {
      big_endian.insert(big_endian.end(), {static_cast<std::uint8_t>(s >> 8),
                                           static_cast<std::uint8_t>(s & 0xFF)});
    }
    testing::PngLayout layout{.width = 2, .height = 1, .bit_depth = 16, .rows = big_endian};
    auto image = load(save("16.png", testing::png_bytes(layout)));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->pixels, expected);
  }
  {
    SCOPED_TRACE("tiff");
    // libtiff takes 16-bit samples in the host's byte order, so the values are copied as they lie
    // in memory, without the split used for PNG.
    std::vector<std::uint8_t> native(samples.size() * 2);
    std::memcpy(native.data(), samples.data(), native.size());
    testing::write_tiff(path("16.tif"),
                        {{.width = 2, .height = 1, .bits_per_sample = 16, .samples = native}});
    auto image = load(path("16.tif"));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->pixels, expected);
  }
}

TEST_F(ImageDecodeTest, AdobeCmykJpegBecomesRgb) {
  // Adobe's CMYK JPEGs store inverted inks: 255 means none. Four flat 8x8 blocks.
  const std::uint8_t inks[4][4] = {
      {255, 255, 255, 255},  // no ink: white
      {0, 255, 255, 255},    // full cyan: (0, 255, 255)
      {255, 255, 255, 0},    // full black
      {255, 128, 64, 200},   // mixed: (200, 100, 50)
  };
  // With inverted inks each channel is ink * black / 255. For the mixed block that is 255 * 200 /
  // 255 = 200, 128 * 200 / 255 = 100.4 and 64 * 200 / 255 = 50.2.
  const std::uint8_t expected[4][3] = {{255, 255, 255}, {0, 255, 255}, {0, 0, 0}, {200, 100, 50}};
  std::vector<std::uint8_t> samples;
  // The four blocks lie side by side in a 32x8 image, so each row repeats eight pixels of every
  // ink. Aligning the colours to JPEG's 8x8 blocks keeps each block flat and its compression error
  // small.
  for (int y = 0; y < 8; ++y) {
    for (int block = 0; block < 4; ++block) {
      for (int x = 0; x < 8; ++x) samples.insert(samples.end(), inks[block], inks[block] + 4);
    }
  }
  auto image = load(save("cmyk.jpg", testing::jpeg_bytes(32, 8, 4, samples, 100)));
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->size(), (PixelSize{32, 8}));
  for (int block = 0; block < 4; ++block) {
    // Takes row 4 and the fifth column of the block, away from its edges where neighbouring
    // colours could bleed in. For block 2 the byte offset is (128 + 16 + 4) * 3 = 444.
    const std::uint8_t* pixel = image->pixels.data() + (4 * 32 + block * 8 + 4) * 3;
    for (int channel = 0; channel < 3; ++channel) {
      EXPECT_NEAR(pixel[channel], expected[block][channel], 3) << "block " << block;
    }
  }
}

TEST_F(ImageDecodeTest, MultiPageTiffDecodesItsFirstPage) {
  // The pages differ in size as well as content, so decoding the second page, or mixing its size
  // with the first page's samples, cannot pass.
  const RgbImage first = testing::pattern_image(6, 4, 1);
  const RgbImage second = testing::pattern_image(10, 3, 2);
  testing::write_tiff(path("pages.tif"),
                      {{.width = 6, .height = 4, .samples = first.pixels},
                       {.width = 10, .height = 3, .samples = second.pixels}});
  auto image = load(path("pages.tif"));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, first);
}

// The tag says that the first stored row is the bottom of the picture. A decoder that honoured it
// would return the rows as 3, 2, 1, 0, while the test wants them in stored order.
TEST_F(ImageDecodeTest, TiffOrientationIsNotApplied) {
  const RgbImage rows = testing::pattern_image(5, 4);
  testing::write_tiff(path("bottom.tif"), {{.width = 5, .height = 4,
                                            .orientation = ORIENTATION_BOTLEFT,
                                            .samples = rows.pixels}});
  auto image = load(path("bottom.tif"));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, rows);
}

TEST_F(ImageDecodeTest, AnimatedGifDecodesItsFirstFrameOnTheScreen) {
  const std::vector<std::uint8_t> palette = {0, 0, 0, 250, 10, 10, 10, 250, 10, 10, 10, 250};
  // Frame one covers the middle of a 6x4 screen; index 3 is transparent there and keeps its
  // colour once alpha is dropped. Frame two would paint everything red.
  testing::GifFrame first{.left = 2, .top = 1, .width = 3, .height = 2,
                          .indices = {1, 2, 3, 3, 2, 1}, .transparent_index = 3};
  // This frame fills all 24 screen pixels with index 1, so composing the whole animation would
  // leave no black, green or blue for the checks below.
  testing::GifFrame second{.width = 6, .height = 4, .indices = std::vector<std::uint8_t>(24, 1)};
  auto image = load(save("anim.gif", testing::gif_bytes(6, 4, palette, {first, second})));
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->size(), (PixelSize{6, 4}));
  // Pixels are packed row by row without padding; (4, 2) starts at byte (2 * 6 + 4) * 3 = 48.
  const auto at = [&](int x, int y) {
    const std::uint8_t* p = image->pixels.data() + (y * 6 + x) * 3;
    return std::vector<std::uint8_t>{p[0], p[1], p[2]};
  };
  const std::vector<std::uint8_t> black{0, 0, 0}, red{250, 10, 10}, green{10, 250, 10},
      blue{10, 10, 250};
  // Points outside the first frame, here and at (1, 1) and (5, 3), must be black although no frame
  // data covers them.
  EXPECT_EQ(at(0, 0), black);
  EXPECT_EQ(at(1, 1), black);
  EXPECT_EQ(at(2, 1), red);
  EXPECT_EQ(at(3, 1), green);
  EXPECT_EQ(at(4, 1), blue);
  // The second frame row is 3, 2, 1, so (2, 2) holds the transparent index and still shows that
  // entry's blue.
  EXPECT_EQ(at(2, 2), blue);
  EXPECT_EQ(at(4, 2), red);
  EXPECT_EQ(at(5, 3), black);
}

TEST_F(ImageDecodeTest, GifFrameUsesItsLocalPaletteAndIsClippedToTheScreen) {
  // The frame spans columns 1 to 3 of a screen two pixels wide, so just its first index is
  // visible, at column 1. Index 0 means (9, 8, 7) in the local palette and (100, 100, 100) in the
  // global one, which tells the two apart.
  testing::GifFrame frame{.left = 1, .top = 0, .width = 3, .height = 1, .indices = {0, 1, 0},
                          .local_palette = {9, 8, 7, 6, 5, 4}};
  auto image = load(save("clip.gif", testing::gif_bytes(2, 1, {100, 100, 100, 200, 200, 200},
                                                        {frame})));
  ASSERT_TRUE(image) << image.error();
  // Column 0 is not covered by the frame and stays zero; it does not take a colour from the global
  // palette.
  EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{0, 0, 0, 9, 8, 7}));
}

TEST_F(ImageDecodeTest, AnimatedWebpDecodesItsFirstFrame) {
  const RgbImage first = testing::pattern_image(8, 6, 1);
  const RgbImage second = testing::pattern_image(8, 6, 7);
  // Full opacity keeps transparency out of this test, so a difference can come from the choice of
  // frame or from the colours alone.
  const auto opaque = [](std::size_t) -> std::uint8_t { return 255; };
  auto bytes = testing::animated_webp_bytes(8, 6, {with_fourth(first, opaque),
                                                   with_fourth(second, opaque)});
  auto image = load(save("anim.webp", bytes));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, first);
}

TEST_F(ImageDecodeTest, ContentDecidesTheFormatNotTheExtension) {
  const RgbImage pattern = testing::pattern_image(5, 3);
  const auto png_as_jpg = save("photo.jpg", testing::png_rgb_bytes(pattern));
  auto file = ImageFile::open(png_as_jpg);
  ASSERT_TRUE(file) << file.error();
  auto format = file->detect_format();
  ASSERT_TRUE(format) << format.error();
  EXPECT_EQ(*format, ImageFormat::Png);
  // Decoding uses the same open file whose head was just examined, so detection must not make the
  // decoder start past the signature.
  auto image = file->decode(*format);
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(*image, pattern);
}

TEST_F(ImageDecodeTest, TextFileNamedPngFailsToDecode) {
  const auto text = save("a.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  auto file = ImageFile::open(text);
  ASSERT_TRUE(file) << file.error();
  // Unknown content is a successful detection with an empty result, kept apart from a read error.
  // The empty format can be passed straight to decode, which then reports it in its own words.
  auto format = file->detect_format();
  ASSERT_TRUE(format) << format.error();
  EXPECT_EQ(*format, std::nullopt);
  auto undetermined = file->decode(*format);
  ASSERT_FALSE(undetermined);
  EXPECT_EQ(undetermined.error(), "failed to decode image " + text.string() +
                                      ": the image format could not be determined");
  // Taking the extension's word for it, libpng refuses the content.
  auto as_png = file->decode(ImageFormat::Png);
  ASSERT_FALSE(as_png);
  EXPECT_EQ(as_png.error(), "failed to decode image " + text.string() + ": Not a PNG file");
}

TEST_F(ImageDecodeTest, EmptyFileIsUndetermined) {
  auto file = ImageFile::open(save("empty.jpg", {}));
  ASSERT_TRUE(file) << file.error();
  auto format = file->detect_format();
  ASSERT_TRUE(format) << format.error();
  EXPECT_EQ(*format, std::nullopt);
}

TEST_F(ImageDecodeTest, MissingFileFailsToOpenWithTheSystemsReason) {
  const auto missing = path("missing.jpg");
  auto file = ImageFile::open(missing);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "failed to open image " + missing.string() + ": No such file or directory");
}

TEST_F(ImageDecodeTest, OnlyRegularFilesOpenAndNothingElseBlocksTheOpen) {
  const auto folder = path("folder.png");
  std::filesystem::create_directory(folder);
  const auto fifo = path("photo.jpg");
  // Opening a FIFO for reading normally waits until a writer appears, and nothing here writes to
  // it. The image-like name checks that the file type counts, not the extension.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const auto linked_fifo = path("linked.jpg");
  // The link leads to the same FIFO, so checking the type of the link itself instead of its target
  // would miss this case.
  std::filesystem::create_symlink(fifo, linked_fifo);

  const struct {
    std::filesystem::path path;
    std::string reason;
  } cases[] = {
      {folder, "Is a directory"},
      {fifo, "not a regular file"},
      {linked_fifo, "not a regular file"},
      {"/dev/null", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Starts as an error with a text that matches no case, so the message check fails if the
    // callback never assigns a result.
    std::expected<ImageFile, std::string> file = std::unexpected("not run");
    EXPECT_TRUE(test_support::finishes_without_a_fifo_writer(fifo, [&] { file = ImageFile::open(c.path); }));
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "failed to open image " + c.path.string() + ": " + c.reason);
  }
}

}  // namespace
}  // namespace quistal::image
