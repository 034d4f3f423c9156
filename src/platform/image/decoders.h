// The format decoders behind ImageFile: each reads one image from a ByteSource positioned at
// its start and answers 8-bit RGB pixels, or the decoding library's error text (no prefix).
//
// Only the first frame or page is decoded. Alpha is dropped without blending, grey is
// replicated into the three channels, deeper samples are scaled down to 8 bits.
//
// Reentrant: any thread, one source per call. Nothing a decoder allocates outlives the call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/image/byte_source.h"
#include "platform/image/decode_memory.h"
#include "platform/image/image_format.h"
#include "platform/image/rgb_image.h"

namespace quistal::image {

// The most memory a decoder may set aside for pixels (its working buffers and the result).
// An image whose declared size needs more fails before anything large is allocated.
inline constexpr std::uint64_t kDefaultDecodeBudget = std::uint64_t{512} * 1024 * 1024;

struct DecodeRequest {
  std::uint64_t budget_bytes = kDefaultDecodeBudget;
  // When set, the decoder may answer a reduced image, as long as it still covers the
  // thumbnail that fits this box (thumbnail_size of the full image): JPEG decodes straight
  // to a smaller scale, a plain PNG is shrunk to the thumbnail row by row as it decodes.
  std::optional<PixelSize> thumbnail_box = std::nullopt;
  // When set, the memory the budget check counts is also taken from this claim's pool (waiting
  // while decodes beside it hold too much), and a refusal for memory is noted on it.
  DecodeMemoryClaim* memory_claim = nullptr;
};

struct DecodedImage {
  RgbImage image;
  // The image's size as the file declares it; differs from the pixels' size only when the
  // decoder reduced the image.
  PixelSize full_size;
};

[[nodiscard]] std::expected<DecodedImage, std::string> decode_image(ByteSource& source,
                                                                    ImageFormat format,
                                                                    const DecodeRequest& request);

[[nodiscard]] std::expected<DecodedImage, std::string> decode_jpeg(ByteSource& source,
                                                                   const DecodeRequest& request);
[[nodiscard]] std::expected<DecodedImage, std::string> decode_png(ByteSource& source,
                                                                  const DecodeRequest& request);
[[nodiscard]] std::expected<DecodedImage, std::string> decode_gif(ByteSource& source,
                                                                  const DecodeRequest& request);
[[nodiscard]] std::expected<DecodedImage, std::string> decode_bmp(ByteSource& source,
                                                                  const DecodeRequest& request);
[[nodiscard]] std::expected<DecodedImage, std::string> decode_tiff(ByteSource& source,
                                                                   const DecodeRequest& request);
[[nodiscard]] std::expected<DecodedImage, std::string> decode_webp(ByteSource& source,
                                                                   const DecodeRequest& request);

// Helpers shared by the decoders.
namespace detail {

// width * height * bytes_per_pixel, saturating instead of wrapping.
[[nodiscard]] std::uint64_t pixel_bytes(std::uint64_t width, std::uint64_t height,
                                        std::uint64_t bytes_per_pixel);
// a + b, saturating instead of wrapping.
[[nodiscard]] std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b);

// Fails with a text naming the image's size when needed_bytes exceeds the request's budget or
// its claim's pool; else, with a claim, holds needed_bytes of the pool (see DecodeMemoryClaim).
// Called once per decode, before anything large is allocated.
[[nodiscard]] std::expected<void, std::string> check_budget(std::uint64_t width,
                                                            std::uint64_t height,
                                                            std::uint64_t needed_bytes,
                                                            const DecodeRequest& request);

// A zero-filled RGB image of the given size; allocation failure becomes an error text.
[[nodiscard]] std::expected<RgbImage, std::string> allocate_rgb(std::uint32_t width,
                                                                std::uint32_t height);

}  // namespace detail
}  // namespace quistal::image
