// Writers of small real image files for the image tests, made with the formats' own encoder
// libraries (libjpeg, libpng, giflib, libtiff, libwebp) and, for BMP, by hand.
// Each answers the file's bytes or writes the file; a failing encoder fails the test.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/rgb_image.h"

namespace quistal::image::testing {

// Opens, detects and decodes `path` as the image layer's callers do.
[[nodiscard]] std::expected<RgbImage, std::string> load(const std::filesystem::path& path);

// A deterministic pattern with every channel varying, so that swapped channels, shifted rows
// or mirrored columns show.
[[nodiscard]] RgbImage pattern_image(std::uint32_t width, std::uint32_t height,
                                     std::uint32_t seed = 1);
[[nodiscard]] RgbImage flat_image(std::uint32_t width, std::uint32_t height, std::uint8_t red,
                                  std::uint8_t green, std::uint8_t blue);

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);
[[nodiscard]] std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

struct PngLayout {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int color_type = 2;  // PNG_COLOR_TYPE_RGB
  int bit_depth = 8;
  bool interlaced = false;
  // Rows of samples as the file stores them (16-bit samples big-endian; low bit depths packed).
  std::vector<std::uint8_t> rows = {};
  std::vector<std::uint8_t> palette = {};       // RGB triples
  std::vector<std::uint8_t> transparency = {};  // tRNS entries for a palette
  // Stop after this many rows and leave the file unfinished (a declared size without data).
  std::optional<std::uint32_t> rows_to_write = {};
};
[[nodiscard]] std::vector<std::uint8_t> png_bytes(const PngLayout& layout);
[[nodiscard]] std::vector<std::uint8_t> png_rgb_bytes(const RgbImage& image);
// A PNG that declares `width` x `height` pixels but holds only its first row: a hostile file
// whose declared size alone would need gigabytes.
[[nodiscard]] std::vector<std::uint8_t> png_declaring(std::uint32_t width, std::uint32_t height);

// components: 1 grey, 3 RGB, 4 CMYK (written with an Adobe marker, as Adobe's tools do).
[[nodiscard]] std::vector<std::uint8_t> jpeg_bytes(std::uint32_t width, std::uint32_t height,
                                                   int components,
                                                   const std::vector<std::uint8_t>& samples,
                                                   int quality = 95, bool progressive = false);
[[nodiscard]] std::vector<std::uint8_t> jpeg_rgb_bytes(const RgbImage& image, int quality = 95,
                                                       bool progressive = false);

struct GifFrame {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool interlaced = false;
  std::vector<std::uint8_t> indices = {};  // row-major
  std::vector<std::uint8_t> local_palette = {};  // RGB triples; empty: use the global one
  std::optional<int> transparent_index = {};
};
[[nodiscard]] std::vector<std::uint8_t> gif_bytes(int screen_width, int screen_height,
                                                  const std::vector<std::uint8_t>& global_palette,
                                                  const std::vector<GifFrame>& frames);

struct TiffPage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t samples_per_pixel = 3;
  std::uint16_t bits_per_sample = 8;
  std::uint16_t photometric = 2;  // PHOTOMETRIC_RGB
  std::uint16_t extra_sample = 0;  // EXTRASAMPLE_* of the last sample, when there is one
  std::uint16_t orientation = 1;   // ORIENTATION_TOPLEFT
  std::uint16_t compression = 8;   // COMPRESSION_ADOBE_DEFLATE
  // Samples in the machine's byte order (16-bit samples as uint16 pairs).
  std::vector<std::uint8_t> samples = {};
  std::vector<std::uint16_t> colormap = {};  // red, green, blue tables of 2^bits entries each
  // Write only the first this many rows (a declared size without data).
  std::optional<std::uint32_t> rows_to_write = {};
};
void write_tiff(const std::filesystem::path& path, const std::vector<TiffPage>& pages);

// Lossless, so that decoded values can be compared exactly.
[[nodiscard]] std::vector<std::uint8_t> webp_lossless_bytes(std::uint32_t width,
                                                            std::uint32_t height,
                                                            const std::vector<std::uint8_t>& samples,
                                                            bool with_alpha);
// Frames of RGBA samples, each lossless and the size of the canvas.
[[nodiscard]] std::vector<std::uint8_t> animated_webp_bytes(
    std::uint32_t width, std::uint32_t height, const std::vector<std::vector<std::uint8_t>>& frames);

struct BmpLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;  // negative: rows stored top to bottom
  int bits_per_pixel = 24;  // 8 (palette), 24 or 32
  // Row-major from the top, without padding: palette indices, BGR or BGRA.
  std::vector<std::uint8_t> pixels = {};
  std::vector<std::uint8_t> palette = {};  // BGRA quads for 8 bits per pixel
};
[[nodiscard]] std::vector<std::uint8_t> bmp_bytes(const BmpLayout& layout);

}  // namespace quistal::image::testing
