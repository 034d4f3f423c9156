// Generated photo-like images for the thumbnail benchmark: smooth gradients, soft shapes,
// fine texture and sensor-like noise, so that JPEG and PNG files compress as photos do.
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

}  // namespace quistal::bench
