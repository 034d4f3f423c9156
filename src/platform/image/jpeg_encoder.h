// JPEG encoding of RGB images at quality 75 (libjpeg-turbo, standard tables, 4:2:0 chroma),
// the format of the application's thumbnail files.
//
// Reentrant: any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/image/rgb_image.h"

namespace quistal::image {

inline constexpr int kJpegQuality = 75;

// The encoded file's bytes, or the library's error text (an empty image, a side over 65500).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(
    const RgbImage& image);

// Encodes and writes to `path`, replacing an existing file. Errors: the library's text, or
// "failed to write image <path>: " and the system's text.
[[nodiscard]] std::expected<void, std::string> write_jpeg(const std::filesystem::path& path,
                                                          const RgbImage& image);

}  // namespace quistal::image
