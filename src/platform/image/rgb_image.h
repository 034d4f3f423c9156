// Decoded pixels as the rest of the application sees them: 8-bit RGB, rows top to bottom,
// three bytes per pixel, no padding between rows.
//
// A plain value: it owns its pixels and may be moved or copied between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quistal::image {

struct PixelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

struct RgbImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // width * height * 3 bytes: red, green, blue of each pixel in row order.
  std::vector<std::uint8_t> pixels;

  [[nodiscard]] std::size_t row_bytes() const { return std::size_t{width} * 3; }
  [[nodiscard]] bool empty() const { return width == 0 || height == 0; }
  [[nodiscard]] PixelSize size() const { return {width, height}; }

  friend bool operator==(const RgbImage&, const RgbImage&) = default;
};

}  // namespace quistal::image
