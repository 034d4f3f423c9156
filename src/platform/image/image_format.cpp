/*
 * Matches leading bytes or a file extension to a known format, each lookup independent of the
 * other and answering nullopt when nothing fits.
 */
#include "platform/image/image_format.h"

#include <algorithm>
#include <string>

namespace quistal::image {
namespace {

bool starts_with(std::span<const std::uint8_t> head, std::string_view signature,
                 std::size_t offset = 0) {
  // Short input fails to match instead of being read past its end: "WEBP" at offset 8 needs 12
  // bytes.
  if (head.size() < offset + signature.size()) return false;
  return std::equal(signature.begin(), signature.end(), head.begin() + offset,
                    [](char expected, std::uint8_t actual) {
                      // Where char is signed, '\xFF' is -1 and would not equal the byte 255
                      // without this cast.
                      return static_cast<std::uint8_t>(expected) == actual;
                    });
}

}  // namespace

// The sv suffix keeps zero bytes inside a signature; taken as a plain C string, "MM\0*" would end
// after "MM".
std::optional<ImageFormat> detect_format(std::span<const std::uint8_t> head) {
  using namespace std::string_view_literals;
  if (starts_with(head, "\xFF\xD8\xFF"sv)) return ImageFormat::Jpeg;
  if (starts_with(head, "\x89PNG\r\n\x1A\n"sv)) return ImageFormat::Png;
  if (starts_with(head, "GIF87a"sv) || starts_with(head, "GIF89a"sv)) return ImageFormat::Gif;
  // RIFF also wraps other content such as WAV, so the tag after the 4-byte size decides.
  if (starts_with(head, "RIFF"sv) && starts_with(head, "WEBP"sv, 8)) return ImageFormat::WebP;
  // Classic TIFF and BigTIFF, in either byte order.
  if (starts_with(head, "II*\0"sv) || starts_with(head, "MM\0*"sv) ||
      starts_with(head, "II+\0"sv) || starts_with(head, "MM\0+"sv)) {
    return ImageFormat::Tiff;
  }
  if (starts_with(head, "BM"sv)) return ImageFormat::Bmp;
  return std::nullopt;
}

// Expects the extension without its dot: "JPG" matches, ".jpg" does not. Only ASCII letters are
// folded, whatever the locale.
std::optional<ImageFormat> format_from_extension(std::string_view extension) {
  std::string lower(extension);
  std::ranges::transform(lower, lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  if (lower == "jpg" || lower == "jpeg") return ImageFormat::Jpeg;
  if (lower == "png") return ImageFormat::Png;
  if (lower == "gif") return ImageFormat::Gif;
  if (lower == "bmp") return ImageFormat::Bmp;
  if (lower == "tif" || lower == "tiff") return ImageFormat::Tiff;
  if (lower == "webp") return ImageFormat::WebP;
  return std::nullopt;
}

}  // namespace quistal::image
