/*
 * Builds a synthetic RGB picture in memory and encodes such pixels as JPEG, PNG or WebP files. The
 * picture sums a colour gradient, six soft blobs, a fine ripple and grain, and its random state
 * starts from the seed alone. The three writers expect tightly packed rows, width * 3 bytes apart,
 * as the generator lays them out. They share no state and report failure by returning false; the
 * JPEG path needs a jump out of the library to do so.
 */
#include "photo_files.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <random>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

namespace quistal::bench {

std::vector<std::uint8_t> generate_photo(PhotoSize size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  struct Blob {
    float x, y, radius, r, g, b;
  };
  std::vector<Blob> blobs;
  for (int i = 0; i < 6; ++i) {
    // Braced initializers are evaluated left to right, so the six draws reach the fields in a
    // fixed order. The radius is 5% to 25% of the width (32 to 160 pixels at width 640), and each
    // colour shift lies between -80 and 80.
    blobs.push_back({unit(random) * size.width, unit(random) * size.height,
                     (0.05f + 0.2f * unit(random)) * size.width, unit(random) * 160 - 80,
                     unit(random) * 160 - 80, unit(random) * 160 - 80});
  }
  // Each blob's falloff is separable: exp(-dx^2/2r^2) * exp(-dy^2/2r^2), tabled per axis.
  std::vector<std::vector<float>> along_x(blobs.size()), along_y(blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    const float spread = 2 * blobs[i].radius * blobs[i].radius;
    along_x[i].resize(size.width);
    along_y[i].resize(size.height);
    for (std::uint32_t x = 0; x < size.width; ++x) {
      // x is converted to float before the subtraction, so pixels left of the centre give a
      // negative distance instead of wrapping around. At a distance of one radius the weight is
      // exp(-0.5), about 0.61.
      along_x[i][x] = std::exp(-(x - blobs[i].x) * (x - blobs[i].x) / spread);
    }
    for (std::uint32_t y = 0; y < size.height; ++y) {
      along_y[i][y] = std::exp(-(y - blobs[i].y) * (y - blobs[i].y) / spread);
    }
  }
  // The fine texture is separable too; tabled, it costs two lookups per pixel, not two sines.
  std::vector<float> texture_x(size.width), texture_y(size.height);
  for (std::uint32_t x = 0; x < size.width; ++x) texture_x[x] = std::sin(x * 0.31f);
  for (std::uint32_t y = 0; y < size.height; ++y) texture_y[y] = std::sin(y * 0.27f);
  // Widening the width first keeps the product out of 32-bit arithmetic; 6000 x 4000 needs
  // 72,000,000 bytes.
  std::vector<std::uint8_t> rgb(std::size_t{size.width} * size.height * 3);
  std::uint32_t noise = seed * 2654435761u;
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    for (std::uint32_t x = 0; x < size.width; ++x) {
      // The float factor comes first, so this is not an integer division: red climbs from 70
      // towards 180 across the row.
      float r = 70 + 110.0f * x / size.width;
      float g = 90 + 80.0f * y / size.height;
      float b = 150 - 60.0f * (x + y) / (size.width + size.height);
      for (std::size_t i = 0; i < blobs.size(); ++i) {
        const float weight = along_x[i][x] * along_y[i][y];
        r += blobs[i].r * weight;
        g += blobs[i].g * weight;
        b += blobs[i].b * weight;
      }
      const float texture = 6.0f * texture_x[x] * texture_y[y];
      // Unsigned arithmetic wraps modulo 2^32, which this generator relies on; one step per pixel
      // is cheaper than a draw from the Mersenne Twister.
      noise = noise * 1664525u + 1013904223u;
      // Takes the top byte because the low bits of such a generator repeat after short periods.
      // The result is -6 to 6: a top byte of 200 gives 200 % 13 = 5, hence -1. All three channels
      // get the same grain, so it changes brightness rather than tint.
      const float grain = static_cast<float>((noise >> 24) % 13) - 6.0f;
      // Overlapping blobs can push a channel far outside 0 to 255, and converting such a float to
      // a byte would be undefined, so the clamp must come before the cast.
      rgb[n++] = static_cast<std::uint8_t>(std::clamp(r + texture + grain, 0.0f, 255.0f));
      rgb[n++] = static_cast<std::uint8_t>(std::clamp(g + texture + grain, 0.0f, 255.0f));
      rgb[n++] = static_cast<std::uint8_t>(std::clamp(b + texture + grain, 0.0f, 255.0f));
    }
  }
  return rgb;
}

namespace {

// The manager must stay the first member: libjpeg hands back only a pointer to it, and on_error
// casts that pointer to the whole struct to reach the jump buffer.
struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires error_exit not to return, and its default ends the process. The jump lands in
// compress, whose frame is still active while libjpeg runs.
[[noreturn]] void on_error(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

// Keeps the setjmp in a frame of its own, with no objects that need destructors. The caller owns
// info, error and file, so it can release them whether this returns normally or through the jump.
bool compress(jpeg_compress_struct& info, JpegError& error, std::FILE* file, PhotoSize size,
              const std::uint8_t* rgb, int quality, bool progressive) {
  if (setjmp(error.jump)) return false;
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = size.width;
  info.image_height = size.height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // jpeg_write_scanlines advances next_scanline, which moves the row pointer and ends the loop.
    // The cast is needed because libjpeg's row type is not const.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + std::size_t{info.next_scanline} * size.width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return true;
}

}  // namespace

bool write_photo_jpeg(const std::filesystem::path& path, PhotoSize size,
                      const std::vector<std::uint8_t>& rgb, int quality, bool progressive) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  jpeg_compress_struct info{};
  JpegError error{};
  // The error manager has to be in place before compress creates the compressor, since creation
  // itself can report an error.
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_error;
  const bool ok = compress(info, error, file, size, rgb.data(), quality, progressive);
  jpeg_destroy_compress(&info);
  // fclose comes first so that the file is closed even when compression failed; it also flushes,
  // so a full disk can still turn the result into false.
  return std::fclose(file) == 0 && ok;
}

bool write_photo_png(const std::filesystem::path& path, PhotoSize size,
                     const std::vector<std::uint8_t>& rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = size.width;
  image.height = size.height;
  image.format = PNG_FORMAT_RGB;
  // The first 0 leaves the samples unconverted, and the row stride of 0 tells libpng to derive it
  // from the width and format.
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

bool write_photo_webp(const std::filesystem::path& path, PhotoSize size,
                      const std::vector<std::uint8_t>& rgb, float quality) {
  std::uint8_t* encoded = nullptr;
  const std::size_t length =
      WebPEncodeRGB(rgb.data(), static_cast<int>(size.width), static_cast<int>(size.height),
                    static_cast<int>(size.width * 3), quality, &encoded);
  // Frees the encoder's buffer on every return below with WebP's own deallocator; a null pointer
  // is left alone.
  const std::unique_ptr<std::uint8_t, decltype(&WebPFree)> owned(encoded, &WebPFree);
  if (length == 0) return false;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(encoded, 1, length, file) == length;
  return std::fclose(file) == 0 && written;
}

}  // namespace quistal::bench
