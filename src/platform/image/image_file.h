// An image file opened for decoding: buffered reading, the format told by the first bytes,
// decoding of JPEG, PNG, GIF, BMP, TIFF and WebP to 8-bit RGB (first frame or page; alpha
// dropped, grey replicated, deeper samples scaled down), and the thumbnail path that lets a
// JPEG decode straight to a reduced scale.
//
// Only regular files are opened, and never in a way that blocks: a folder, a FIFO, a socket or a
// device (also through a link) fails to open.
//
// Errors carry the path and the library's own words:
//   "failed to open image <path>: <system text>"
//   "failed to detect image format <path>: <system text>"
//   "failed to decode image <path>: <decoder text>"
// An image whose declared size needs more than kDefaultDecodeBudget bytes of pixel memory
// fails to decode instead of exhausting memory.
//
// One thread at a time per ImageFile; distinct files may be decoded on any threads at once.
// The ImageFile owns its open descriptor and closes it when destroyed.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/image/image_format.h"
#include "platform/image/rgb_image.h"

namespace quistal::image {

class ByteSource;
class DecodeMemoryClaim;

class ImageFile {
 public:
  [[nodiscard]] static std::expected<ImageFile, std::string> open(
      const std::filesystem::path& path);

  ImageFile(ImageFile&&) noexcept;
  ImageFile& operator=(ImageFile&&) noexcept;
  ~ImageFile();

  // The format named by the file's first bytes, or nullopt when they match none (the content
  // decides, not the extension). Fails only when the bytes cannot be read.
  [[nodiscard]] std::expected<std::optional<ImageFormat>, std::string> detect_format();

  // Decodes the whole image as `format`; with no format, fails as undetermined.
  [[nodiscard]] std::expected<RgbImage, std::string> decode(std::optional<ImageFormat> format);

  // Decodes and scales to fit in `box` (thumbnail_size of the image's own size), enlarging
  // smaller images, with the fast resampling. A JPEG is decoded at the smallest of its DCT
  // scales that still covers the thumbnail. With `memory_claim`, the decode's memory is also
  // taken from the claim's pool (decode_memory.h) and held until the claim ends.
  [[nodiscard]] std::expected<RgbImage, std::string> decode_thumbnail(
      std::optional<ImageFormat> format, PixelSize box,
      DecodeMemoryClaim* memory_claim = nullptr);

  [[nodiscard]] const std::string& path_text() const { return path_text_; }

 private:
  ImageFile(std::string path_text, std::unique_ptr<ByteSource> source);

  std::string path_text_;
  std::unique_ptr<ByteSource> source_;
};

}  // namespace quistal::image
