// Generated photo-like images for the benchmarks: smooth gradients, soft shapes, fine texture
// and sensor-like noise, so that JPEG, PNG and WebP files compress as photos do.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quistal::bench {

struct PhotoSize {
  std::uint32_t width;
  std::uint32_t height;
};

// RGB, 3 bytes per pixel, rows top to bottom.
[[nodiscard]] std::vector<std::uint8_t> generate_photo(PhotoSize size, std::uint32_t seed);
// A progressive JPEG is decoded whole-image (every coefficient held at once), as many
// published photos and wallpapers are.
[[nodiscard]] bool write_photo_jpeg(const std::filesystem::path& path, PhotoSize size,
                                    const std::vector<std::uint8_t>& rgb, int quality,
                                    bool progressive = false);
[[nodiscard]] bool write_photo_png(const std::filesystem::path& path, PhotoSize size,
                                   const std::vector<std::uint8_t>& rgb);
// Lossy WebP (quality 0 to 100), as GNOME's own wallpapers ship.
[[nodiscard]] bool write_photo_webp(const std::filesystem::path& path, PhotoSize size,
                                    const std::vector<std::uint8_t>& rgb, float quality);

}  // namespace quistal::bench
