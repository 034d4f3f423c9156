// BMP through stb_image, compiled here with only its BMP loader and with internal linkage,
// so that no other stb_image in the program can clash with it.
//
// stb_image pads a file that ends early with zeros; the read callbacks notice when it asks
// for bytes past the end so that a cut-off file fails instead.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/image/decoders.h"

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_FAILURE_USERMSG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace quistal::image {
namespace {

struct BmpReadContext {
  ByteSource* source = nullptr;
  std::string read_error;
  bool read_past_end = false;
};

int on_read(void* user, char* data, int size) {
  auto* context = static_cast<BmpReadContext*>(user);
  if (size <= 0) return 0;
  auto count = read_fully(*context->source,
                          std::span(reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(size)));
  if (!count) {
    context->read_error = count.error();
    return 0;
  }
  // stb_image asks for more only when it needs another byte; nothing at all means the file
  // ended before the image did.
  if (*count == 0) context->read_past_end = true;
  return static_cast<int>(*count);
}

void on_skip(void* user, int count) {
  auto* context = static_cast<BmpReadContext*>(user);
  const std::uint64_t position = context->source->position();
  if (count < 0 && static_cast<std::uint64_t>(-static_cast<std::int64_t>(count)) > position) {
    (void)context->source->seek(0);
    return;
  }
  (void)context->source->seek(position + static_cast<std::uint64_t>(static_cast<std::int64_t>(count)));
}

int on_eof(void* user) {
  auto* context = static_cast<BmpReadContext*>(user);
  return context->source->position() >= context->source->size() ? 1 : 0;
}

constexpr stbi_io_callbacks kCallbacks{on_read, on_skip, on_eof};

std::string failure_text(const BmpReadContext& context) {
  if (!context.read_error.empty()) return context.read_error;
  const char* reason = stbi_failure_reason();
  return reason != nullptr ? std::string(reason) : std::string("Corrupt BMP");
}

struct StbFree {
  void operator()(stbi_uc* pixels) const { stbi_image_free(pixels); }
};

}  // namespace

std::expected<DecodedImage, std::string> decode_bmp(ByteSource& source,
                                                    const DecodeRequest& request) {
  BmpReadContext context;
  context.source = &source;
  const std::uint64_t start = source.position();
  int width = 0;
  int height = 0;
  int channels = 0;
  if (stbi_info_from_callbacks(&kCallbacks, &context, &width, &height, &channels) == 0) {
    return std::unexpected(failure_text(context));
  }
  // Top-down files declare a negative height, which stb_image reports as it stands.
  const auto declared_width = static_cast<std::uint32_t>(std::abs(std::int64_t{width}));
  const auto declared_height = static_cast<std::uint32_t>(std::abs(std::int64_t{height}));
  // stb_image holds the file's own layout (up to four channels) and converts it to RGB in a
  // second buffer.
  if (auto fits = detail::check_budget(declared_width, declared_height,
                                       detail::pixel_bytes(declared_width, declared_height, 4 + 3),
                                       request);
      !fits) {
    return std::unexpected(fits.error());
  }

  if (auto rewound = source.seek(start); !rewound) return std::unexpected(rewound.error());
  context.read_past_end = false;
  std::unique_ptr<stbi_uc, StbFree> pixels(
      stbi_load_from_callbacks(&kCallbacks, &context, &width, &height, &channels, 3));
  if (!pixels) return std::unexpected(failure_text(context));
  if (context.read_past_end) return std::unexpected(std::string("unexpected end of file"));

  auto image = detail::allocate_rgb(static_cast<std::uint32_t>(width),
                                    static_cast<std::uint32_t>(height));
  if (!image) return std::unexpected(image.error());
  if (!image->pixels.empty()) std::memcpy(image->pixels.data(), pixels.get(), image->pixels.size());
  const PixelSize size = image->size();
  return DecodedImage{std::move(*image), size};
}

}  // namespace quistal::image
