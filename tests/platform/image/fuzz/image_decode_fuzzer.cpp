// libFuzzer entry for one decoder (chosen at build time by QUISTAL_FUZZ_FORMAT): decodes the
// input in full and for a thumbnail, then runs both resizers over what came out, with a small
// budget so that the fuzzer explores the decoders instead of allocating.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/image/byte_source.h"
#include "platform/image/decoders.h"
#include "platform/image/resize.h"

namespace {

using namespace quistal::image;

constexpr ImageFormat kFormat = static_cast<ImageFormat>(QUISTAL_FUZZ_FORMAT);
constexpr std::uint64_t kBudget = std::uint64_t{16} * 1024 * 1024;
constexpr PixelSize kBox{64, 64};

void check_shape(const DecodedImage& decoded) {
  const RgbImage& image = decoded.image;
  if (image.pixels.size() != std::size_t{image.width} * image.height * 3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  {
    MemorySource source(bytes);
    auto decoded = decode_image(source, kFormat, DecodeRequest{.budget_bytes = kBudget});
    if (decoded) {
      check_shape(*decoded);
      const RgbImage resized = resize_triangle(decoded->image, {37, 23});
      if (resized.pixels.size() != 37 * 23 * 3) std::abort();
    }
  }
  {
    MemorySource source(bytes);
    auto reduced = decode_image(source, kFormat,
                                DecodeRequest{.budget_bytes = kBudget, .thumbnail_box = kBox});
    if (reduced) {
      check_shape(*reduced);
      const PixelSize target = thumbnail_size(reduced->full_size, kBox);
      if (!reduced->image.empty() && target.width > 0) {
        const RgbImage thumbnail = resize_fast(reduced->image, target);
        if (thumbnail.size() != target) std::abort();
      }
    }
  }
  return 0;
}
