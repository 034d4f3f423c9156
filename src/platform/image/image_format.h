// The six image formats this application decodes, recognised from a file's first bytes or,
// where a caller falls back on it, from a file name's extension.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quistal::image {

enum class ImageFormat { Jpeg, Png, Gif, Bmp, Tiff, WebP };

// How many leading bytes detect_format needs to tell every format apart.
inline constexpr std::size_t kFormatSignatureBytes = 12;

// The format whose signature starts `head`, or nullopt when none does. `head` may be shorter
// than kFormatSignatureBytes (a short file); only complete signatures match.
[[nodiscard]] std::optional<ImageFormat> detect_format(std::span<const std::uint8_t> head);

// The format a file name extension (without the dot, any ASCII case) names: jpg, jpeg, png,
// gif, bmp, tif, tiff, webp.
[[nodiscard]] std::optional<ImageFormat> format_from_extension(std::string_view extension);


}  // namespace quistal::image
