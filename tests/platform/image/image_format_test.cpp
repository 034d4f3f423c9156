/*
 * Pins the two ways to name an image format: from a file's leading bytes, where a complete
 * signature is required, and from a bare extension, where ASCII case is ignored. Both answer with
 * an empty optional when nothing matches.
 */
#include "platform/image/image_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quistal::image {
namespace {

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

struct SignatureCase {
  std::string head;
  std::optional<ImageFormat> expected;
};

TEST(ImageFormat, DetectsEachFormatFromItsLeadingBytes) {
  using namespace std::string_literals;
  // The s suffix keeps embedded zero bytes. A plain literal converted to a string would end at the
  // first one, cutting the little-endian TIFF head to three bytes.
  const SignatureCase cases[] = {
      {"\xFF\xD8\xFF\xE0\0\x10JFIF\0\x01"s, ImageFormat::Jpeg},
      {"\x89PNG\r\n\x1A\n\0\0\0\x0D"s, ImageFormat::Png},
      {"GIF87a\x01\0\x01\0\0\0"s, ImageFormat::Gif},
      {"GIF89a\x01\0\x01\0\0\0"s, ImageFormat::Gif},
      {"BM\x3A\0\0\0\0\0\0\0\x36\0"s, ImageFormat::Bmp},
      {"II*\0\x08\0\0\0\0\0\0\0"s, ImageFormat::Tiff},
      {"MM\0*\0\0\0\x08\0\0\0\0"s, ImageFormat::Tiff},
      {"II+\0\x08\0\0\0\x10\0\0\0"s, ImageFormat::Tiff},
      {"RIFF\x24\0\0\0WEBP"s, ImageFormat::WebP},
      // Near misses and other containers.
      {"RIFF\x24\0\0\0WAVE"s, std::nullopt},
      {"GIF88a\x01\0\x01\0\0\0"s, std::nullopt},
      {"\x89PNG\r\n\x1A"s, std::nullopt},
      {"\xFF\xD8"s, std::nullopt},
      {"hello, world"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const SignatureCase& c : cases) {
    const auto head = bytes_of(c.head);
    // The message gives the head's length because the bytes themselves may be unprintable.
    EXPECT_EQ(detect_format(head), c.expected) << "head of " << c.head.size() << " bytes";
  }
}

// Two bytes are enough for BMP although other signatures are longer, so detection has to compare
// lengths per format instead of demanding a fixed minimum.
TEST(ImageFormat, ShortFileMatchesWhenItsSignatureIsComplete) {
  EXPECT_EQ(detect_format(bytes_of("BM")), ImageFormat::Bmp);
  EXPECT_EQ(detect_format(bytes_of("B")), std::nullopt);
}

TEST(ImageFormat, ExtensionsMapIgnoringAsciiCase) {
  EXPECT_EQ(format_from_extension("jpg"), ImageFormat::Jpeg);
  EXPECT_EQ(format_from_extension("JPEG"), ImageFormat::Jpeg);
  EXPECT_EQ(format_from_extension("Png"), ImageFormat::Png);
  EXPECT_EQ(format_from_extension("gif"), ImageFormat::Gif);
  EXPECT_EQ(format_from_extension("BMP"), ImageFormat::Bmp);
  EXPECT_EQ(format_from_extension("tif"), ImageFormat::Tiff);
  EXPECT_EQ(format_from_extension("TIFF"), ImageFormat::Tiff);
  EXPECT_EQ(format_from_extension("webp"), ImageFormat::WebP);
  EXPECT_EQ(format_from_extension("heic"), std::nullopt);
  EXPECT_EQ(format_from_extension(""), std::nullopt);
  // The dot is not stripped, so callers must pass the extension without it.
  EXPECT_EQ(format_from_extension(".jpg"), std::nullopt);
}

}  // namespace
}  // namespace quistal::image
