// Writes a small seed corpus per format (one folder each under the given folder) with the
// test image writers: the shapes each decoder handles, so that fuzzing starts from valid files.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <png.h>
#include <tiffio.h>

#include "test_image_writers.h"

namespace testing = quistal::image::testing;

// One 19x11 pattern is built once and reshaped into four-channel, grey and indexed buffers that
// the formats below share. The writers get the size separately from the samples, so a change of 19
// or 11 has to reach the hard-coded sizes below too. A wrong argument count ends with status 2
// before anything is written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // The names here must match the folders used in the writes below. Folders that already exist are
  // accepted, so a second run can go into the same corpus.
  for (const char* format : {"jpeg", "png", "gif", "bmp", "tiff", "webp"}) {
    std::filesystem::create_directories(root / format);
  }
  const auto image = testing::pattern_image(19, 11);
  std::vector<std::uint8_t> rgba;
  std::vector<std::uint8_t> grey;
  std::vector<std::uint8_t> indices;
  // Grey is the red channel alone. The fourth byte wraps modulo 256, so pixel 20 gets 260 - 256 =
  // 4, and the indices cycle through 0 to 15 to stay within the 16-entry palette.
  for (std::size_t i = 0; i < image.pixels.size() / 3; ++i) {
    rgba.insert(rgba.end(), {image.pixels[i * 3], image.pixels[i * 3 + 1], image.pixels[i * 3 + 2],
                             static_cast<std::uint8_t>(i * 13)});
    grey.push_back(image.pixels[i * 3]);
    indices.push_back(static_cast<std::uint8_t>(i % 16));
  }
  std::vector<std::uint8_t> palette;
  // No channel wraps here: the last entry, i = 15, is (240, 105, 15).
  for (int i = 0; i < 16; ++i) {
    palette.insert(palette.end(), {static_cast<std::uint8_t>(i * 16), static_cast<std::uint8_t>(i * 7),
                                   static_cast<std::uint8_t>(255 - i * 16)});
  }

  testing::write_file(root / "jpeg" / "rgb.jpg", testing::jpeg_rgb_bytes(image, 80));
  testing::write_file(root / "jpeg" / "progressive.jpg", testing::jpeg_rgb_bytes(image, 80, true));
  testing::write_file(root / "jpeg" / "grey.jpg", testing::jpeg_bytes(19, 11, 1, grey, 80));
  // The RGBA buffer is reused as CMYK, since any four bytes per pixel form valid ink values.
  testing::write_file(root / "jpeg" / "cmyk.jpg", testing::jpeg_bytes(19, 11, 4, rgba, 80));

  testing::write_file(root / "png" / "rgb.png", testing::png_rgb_bytes(image));
  testing::write_file(root / "png" / "rgba.png",
                      testing::png_bytes({.width = 19, .height = 11,
                                          .color_type = PNG_COLOR_TYPE_RGB_ALPHA, .rows = rgba}));
  testing::write_file(root / "png" / "interlaced.png",
                      testing::png_bytes({.width = 19, .height = 11, .interlaced = true,
                                          .rows = image.pixels}));
  // The transparency list is shorter than the palette, which PNG permits: entries 0 and 1 get
  // alpha 0 and 128, and the other 14 count as opaque.
  testing::write_file(root / "png" / "palette.png",
                      testing::png_bytes({.width = 19, .height = 11,
                                          .color_type = PNG_COLOR_TYPE_PALETTE, .rows = indices,
                                          .palette = palette, .transparency = {0, 128}}));

  // The second frame is a 5x3 patch at (2, 1), so it needs 15 indices. They all equal its
  // transparent index, which gives the corpus a partial, interlaced and fully transparent frame.
  testing::write_file(root / "gif" / "frames.gif",
                      testing::gif_bytes(19, 11, palette,
                                         {{.width = 19, .height = 11, .indices = indices},
                                          {.left = 2, .top = 1, .width = 5, .height = 3,
                                           .interlaced = true,
                                           .indices = std::vector<std::uint8_t>(15, 3),
                                           .transparent_index = 3}}));

  std::vector<std::uint8_t> bgr = image.pixels;
  testing::write_file(root / "bmp" / "rgb.bmp", testing::bmp_bytes({.width = 19, .height = 11,
                                                                    .pixels = bgr}));
  // A negative height marks rows stored top-down, and 32 bits per pixel need no row padding.
  testing::write_file(root / "bmp" / "bgra.bmp",
                      testing::bmp_bytes({.width = 19, .height = -11, .bits_per_pixel = 32,
                                          .pixels = rgba}));

  // The two pages differ in samples per pixel, so the file holds both a plain RGB directory and
  // one that declares an extra alpha sample.
  testing::write_tiff(root / "tiff" / "pages.tif",
                      {{.width = 19, .height = 11, .samples = image.pixels},
                       {.width = 19, .height = 11, .samples_per_pixel = 4,
                        .extra_sample = EXTRASAMPLE_UNASSALPHA, .samples = rgba}});
  testing::write_tiff(root / "tiff" / "grey.tif",
                      {{.width = 19, .height = 11, .samples_per_pixel = 1,
                        .photometric = PHOTOMETRIC_MINISBLACK, .compression = COMPRESSION_LZW,
                        .samples = grey}});
  testing::write_tiff(root / "tiff" / "packbits.tif",
                      {{.width = 19, .height = 11, .compression = COMPRESSION_PACKBITS,
                        .samples = image.pixels}});

  testing::write_file(root / "webp" / "rgb.webp",
                      testing::webp_lossless_bytes(19, 11, image.pixels, false));
  testing::write_file(root / "webp" / "rgba.webp", testing::webp_lossless_bytes(19, 11, rgba, true));
  testing::write_file(root / "webp" / "anim.webp", testing::animated_webp_bytes(19, 11, {rgba, rgba}));
  return 0;
}
