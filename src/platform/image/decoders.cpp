/*
 * Hands a source to the decoder for its format and supplies the size arithmetic, memory check and
 * allocation that decoders share. The order of the helpers matters: the needed bytes are computed
 * first, check_budget then accepts or refuses them, and allocate_rgb comes last. Nothing in
 * allocate_rgb looks at the budget itself.
 */
#include "platform/image/decoders.h"

#include <new>
#include <string>

#include "platform/image/pixel_buffers.h"

namespace quistal::image {

std::expected<DecodedImage, std::string> decode_image(ByteSource& source, ImageFormat format,
                                                      const DecodeRequest& request) {
  switch (format) {
    case ImageFormat::Jpeg: return decode_jpeg(source, request);
    case ImageFormat::Png: return decode_png(source, request);
    case ImageFormat::Gif: return decode_gif(source, request);
    case ImageFormat::Bmp: return decode_bmp(source, request);
    case ImageFormat::Tiff: return decode_tiff(source, request);
    case ImageFormat::WebP: return decode_webp(source, request);
  }
  return std::unexpected(std::string("unknown image format"));
}

namespace detail {

std::uint64_t pixel_bytes(std::uint64_t width, std::uint64_t height,
                          std::uint64_t bytes_per_pixel) {
  std::uint64_t row = 0;
  std::uint64_t total = 0;
  // Each product is checked by itself, so a huge declared size ends as UINT64_MAX and not as a
  // small wrapped number that would pass the budget.
  if (__builtin_mul_overflow(width, bytes_per_pixel, &row) ||
      __builtin_mul_overflow(row, height, &total)) {
    return UINT64_MAX;
  }
  return total;
}

std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
  std::uint64_t total = 0;
  return __builtin_add_overflow(a, b, &total) ? UINT64_MAX : total;
}

std::expected<void, std::string> check_budget(std::uint64_t width, std::uint64_t height,
                                              std::uint64_t needed_bytes,
                                              const DecodeRequest& request) {
  const auto refusal = [&](std::uint64_t limit_bytes) {
    if (request.memory_claim != nullptr) request.memory_claim->note_over_budget();
    return std::unexpected("image of " + std::to_string(width) + " x " + std::to_string(height) +
                           " pixels exceeds the decoding memory limit of " +
                           std::to_string(limit_bytes / (1024 * 1024)) + " MiB");
  };
  // At 3 bytes per pixel, 13000 x 13000 needs 507,000,000 bytes and passes the default budget of
  // 536,870,912; 14000 x 14000 needs 588,000,000 and is refused.
  if (needed_bytes > request.budget_bytes) return refusal(request.budget_bytes);
  // Comes after the budget test so that a decode refused there never waits for the pool. This call
  // may block, and when it fails the claim holds nothing, having released its earlier amount.
  if (request.memory_claim != nullptr && !request.memory_claim->take(needed_bytes)) {
    return refusal(request.memory_claim->pool_capacity());
  }
  return {};
}

std::expected<RgbImage, std::string> allocate_rgb(std::uint32_t width, std::uint32_t height) {
  RgbImage image;
  image.width = width;
  image.height = height;
  try {
    // Widening width first keeps the product out of 32-bit arithmetic, where 40000 x 40000 x 3
    // would wrap.
    image.pixels = take_pixel_buffer(std::size_t{width} * height * 3);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  return image;
}

}  // namespace detail
}  // namespace quistal::image
