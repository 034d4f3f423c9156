/*
 * Keeps one open source and answers its format, its full pixels or a thumbnail. The reading
 * methods share the source's position, so each rewinds to 0 first and they may be called
 * repeatedly and in any order. The detected format is not remembered: the caller passes a format
 * to the decode calls. Failures return as text that names the path.
 */
#include "platform/image/image_file.h"

#include <array>
#include <utility>

#include "platform/image/byte_source.h"
#include "platform/image/decoders.h"
#include "platform/image/resize.h"

namespace quistal::image {

std::expected<ImageFile, std::string> ImageFile::open(const std::filesystem::path& path) {
  auto file = BufferedFile::open(path);
  if (!file) return std::unexpected("failed to open image " + path.string() + ": " + file.error());
  return ImageFile(path.string(), std::move(*file));
}

ImageFile::ImageFile(std::string path_text, std::unique_ptr<ByteSource> source)
    : path_text_(std::move(path_text)), source_(std::move(source)) {}

// These are defined here because the header only declares ByteSource, and destroying the
// unique_ptr needs the complete type.
ImageFile::ImageFile(ImageFile&&) noexcept = default;
ImageFile& ImageFile::operator=(ImageFile&&) noexcept = default;
ImageFile::~ImageFile() = default;

std::expected<std::optional<ImageFormat>, std::string> ImageFile::detect_format() {
  std::array<std::uint8_t, kFormatSignatureBytes> head{};
  const auto failure = [this](const std::string& reason) {
    return std::unexpected("failed to detect image format " + path_text_ + ": " + reason);
  };
  if (auto rewound = source_->seek(0); !rewound) return failure(rewound.error());
  auto count = read_fully(*source_, head);
  if (!count) return failure(count.error());
  // Only the bytes actually read are matched, so a file shorter than the signature buffer is no
  // error; an empty one answers nullopt.
  return image::detect_format(std::span(head.data(), *count));
}

std::expected<RgbImage, std::string> ImageFile::decode(std::optional<ImageFormat> format) {
  const auto failure = [this](const std::string& reason) {
    return std::unexpected("failed to decode image " + path_text_ + ": " + reason);
  };
  if (!format) return failure("the image format could not be determined");
  if (auto rewound = source_->seek(0); !rewound) return failure(rewound.error());
  auto decoded = decode_image(*source_, *format, DecodeRequest{});
  if (!decoded) return failure(decoded.error());
  // The pixels are a member of decoded, so without the move they would be copied.
  return std::move(decoded->image);
}

std::expected<RgbImage, std::string> ImageFile::decode_thumbnail(std::optional<ImageFormat> format,
                                                                 PixelSize box,
                                                                 DecodeMemoryClaim* memory_claim) {
  const auto failure = [this](const std::string& reason) {
    return std::unexpected("failed to decode image " + path_text_ + ": " + reason);
  };
  if (!format) return failure("the image format could not be determined");
  if (auto rewound = source_->seek(0); !rewound) return failure(rewound.error());
  DecodeRequest request;
  request.thumbnail_box = box;
  request.memory_claim = memory_claim;
  auto decoded = decode_image(*source_, *format, request);
  if (!decoded) return failure(decoded.error());
  // The size rule applies to the image as the file declares it, not to a reduced decode.
  const PixelSize target = thumbnail_size(decoded->full_size, box);
  // A decoder can succeed without pixels, as decode_gif does for a screen of zero width; that
  // becomes an error before the resize.
  if (decoded->image.empty() || target.width == 0 || target.height == 0) {
    return failure("image has no pixels");
  }
  // Resampling is skipped when the decoder already reached the target size; a larger reduced
  // decode, or an image smaller than the thumbnail, goes on to resize_fast.
  if (decoded->image.size() == target) return std::move(decoded->image);
  return resize_fast(decoded->image, target);
}

}  // namespace quistal::image
