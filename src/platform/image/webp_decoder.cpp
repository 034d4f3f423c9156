// WebP through libwebp: still images decode straight to RGB (alpha ignored); an animation
// yields its first frame as composed on its canvas by libwebpdemux.
//
// libwebp decodes from memory, so the whole file is read first; its size counts against the
// budget like the pixels do.
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <webp/decode.h>
#include <webp/demux.h>

#include "platform/image/decoders.h"

namespace quistal::image {
namespace {

// Names the libwebp status for an error message. The switch has no default, so a value outside the
// listed codes leaves it and is reported by number, for example "WebP status 42".
std::string status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OK: return "ok";
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
  }
  return "WebP status " + std::to_string(static_cast<int>(status));
}

// Lets unique_ptr hand the decoder back to libwebp on every return path, early errors included.
struct AnimationDecoderDelete {
  void operator()(WebPAnimDecoder* decoder) const { WebPAnimDecoderDelete(decoder); }
};

// Lets libwebp write straight into the image's own pixels, so no second buffer is copied. The
// width and height must be those WebPGetFeatures reported for the same data, because the buffer is
// sized from them.
std::expected<RgbImage, std::string> decode_still(const std::vector<std::uint8_t>& data,
                                                  std::uint32_t width, std::uint32_t height) {
  auto image = detail::allocate_rgb(width, height);
  if (!image) return std::unexpected(image.error());
  WebPDecoderConfig config;
  if (WebPInitDecoderConfig(&config) == 0) {
    return std::unexpected(status_text(VP8_STATUS_INVALID_PARAM));
  }
  config.output.colorspace = MODE_RGB;
  // Marks the output buffer as ours: libwebp fills it but neither allocates nor frees it. The
  // stride is the unpadded row length, so a 100 pixel wide image uses 300.
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = image->pixels.data();
  config.output.u.RGBA.stride = static_cast<int>(image->row_bytes());
  config.output.u.RGBA.size = image->pixels.size();
  const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
  // Releases only what libwebp itself owns; the external pixels stay valid. It runs before the
  // status check so that failures pass through it too.
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return std::unexpected(status_text(status));
  return std::move(*image);
}

// Composes the first frame on the full canvas, then copies it to RGB. The size comes from the
// animation decoder's own info, not from a parameter.
std::expected<RgbImage, std::string> decode_first_frame(const std::vector<std::uint8_t>& data) {
  WebPAnimDecoderOptions options;
  if (WebPAnimDecoderOptionsInit(&options) == 0) {
    return std::unexpected(status_text(VP8_STATUS_INVALID_PARAM));
  }
  // The animation decoder offers only four-byte output modes, so alpha is dropped in the copy
  // below.
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  // Borrows the file's bytes without copying, so `data` must outlive the decoder.
  const WebPData bytes{data.data(), data.size()};
  std::unique_ptr<WebPAnimDecoder, AnimationDecoderDelete> decoder(
      WebPAnimDecoderNew(&bytes, &options));
  if (!decoder) return std::unexpected(std::string("invalid animated WebP"));
  WebPAnimInfo info;
  if (WebPAnimDecoderGetInfo(decoder.get(), &info) == 0) {
    return std::unexpected(std::string("invalid animated WebP"));
  }
  // Will point into memory owned by the decoder, so the pixels have to be copied out before the
  // decoder is destroyed.
  std::uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp) == 0) {
    return std::unexpected(std::string("failed to decode the first animation frame"));
  }
  auto image = detail::allocate_rgb(info.canvas_width, info.canvas_height);
  if (!image) return std::unexpected(image.error());
  const std::size_t pixel_count = std::size_t{info.canvas_width} * info.canvas_height;
  std::uint8_t* out = image->pixels.data();
  // Steps four bytes in and three out: a canvas of two pixels turns 8 bytes into 6.
  for (std::size_t i = 0; i < pixel_count; ++i, canvas += 4, out += 3) {
    std::memcpy(out, canvas, 3);
  }
  return std::move(*image);
}

}  // namespace

std::expected<DecodedImage, std::string> decode_webp(ByteSource& source,
                                                     const DecodeRequest& request) {
  // Decoding starts at the source's current position. A position at or past the end gives length 0
  // instead of wrapping around: size 1000 at position 200 leaves 800 bytes.
  const std::uint64_t start = source.position();
  const std::uint64_t length = source.size() > start ? source.size() - start : 0;
  if (length > request.budget_bytes) {
    return std::unexpected("file of " + std::to_string(length) +
                           " bytes exceeds the decoding memory limit");
  }
  std::vector<std::uint8_t> data;
  try {
    data.resize(static_cast<std::size_t>(length));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  auto count = read_fully(source, data);
  if (!count) return std::unexpected(count.error());
  // Fewer bytes than announced may arrive; cutting the buffer keeps its zero-filled tail from
  // being parsed as file data.
  data.resize(*count);

  // Reads only the header, so the dimensions can be held against the budget before any pixels are
  // allocated.
  WebPBitstreamFeatures features;
  if (const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
      status != VP8_STATUS_OK) {
    return std::unexpected(status_text(status));
  }
  const auto width = static_cast<std::uint32_t>(features.width);
  const auto height = static_cast<std::uint32_t>(features.height);
  // An animation decoder keeps two RGBA canvases besides our RGB copy.
  const std::uint64_t bytes_per_pixel = features.has_animation ? 4 + 4 + 3 : 3;
  if (auto fits = detail::check_budget(
          width, height,
          detail::add_bytes(data.size(), detail::pixel_bytes(width, height, bytes_per_pixel)),
          request);
      !fits) {
    return std::unexpected(fits.error());
  }
  auto image = features.has_animation ? decode_first_frame(data) : decode_still(data, width, height);
  if (!image) return std::unexpected(image.error());
  // Taken before the image is moved from; for an animation it is the canvas size.
  const PixelSize size = image->size();
  return DecodedImage{std::move(*image), size};
}

}  // namespace quistal::image
