// TIFF through libtiff: the first page, read with libtiff's RGBA image reader, which handles
// every photometric interpretation and sample depth it knows.
//
// Errors and warnings go to handlers of this decode (never to libtiff's global ones, which
// print), and libtiff's own allocations are held to the decode budget.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <tiffio.h>

#include "platform/image/decoders.h"

namespace quistal::image {
namespace {

constexpr std::size_t kMessageBytes = 1024;

struct TiffDecodeState {
  ByteSource* source = nullptr;
  std::string read_error;
  char message[kMessageBytes] = {};
};

tmsize_t on_tiff_read(thandle_t handle, void* data, tmsize_t size) {
  auto* state = static_cast<TiffDecodeState*>(handle);
  if (size <= 0) return 0;
  auto count = read_fully(*state->source,
                          std::span(static_cast<std::uint8_t*>(data), static_cast<std::size_t>(size)));
  if (!count) {
    state->read_error = count.error();
    return -1;
  }
  return static_cast<tmsize_t>(*count);
}

tmsize_t on_tiff_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t on_tiff_seek(thandle_t handle, toff_t offset, int whence) {
  auto* state = static_cast<TiffDecodeState*>(handle);
  std::uint64_t base = 0;
  if (whence == SEEK_CUR) base = state->source->position();
  else if (whence == SEEK_END) base = state->source->size();
  else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
  std::uint64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target)) return static_cast<toff_t>(-1);
  if (!state->source->seek(target)) return static_cast<toff_t>(-1);
  return target;
}

int on_tiff_close(thandle_t) { return 0; }

toff_t on_tiff_size(thandle_t handle) {
  return static_cast<TiffDecodeState*>(handle)->source->size();
}

int on_tiff_map(thandle_t, void**, toff_t*) { return 0; }
void on_tiff_unmap(thandle_t, void*, toff_t) {}

// Keeps the first error: later ones are usually consequences of it.
int on_tiff_error(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
  auto* state = static_cast<TiffDecodeState*>(user);
  if (state->message[0] == '\0') {
    int prefix = 0;
    if (module != nullptr && module[0] != '\0') {
      prefix = std::snprintf(state->message, kMessageBytes, "%s: ", module);
      if (prefix < 0 || static_cast<std::size_t>(prefix) >= kMessageBytes) prefix = 0;
    }
    std::vsnprintf(state->message + prefix, kMessageBytes - static_cast<std::size_t>(prefix),
                   format, arguments);
  }
  return 1;
}

int on_tiff_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct OptionsFree {
  void operator()(TIFFOpenOptions* options) const { TIFFOpenOptionsFree(options); }
};
struct TiffClose {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
struct RgbaImageEnd {
  void operator()(TIFFRGBAImage* image) const { TIFFRGBAImageEnd(image); }
};

std::string error_text(const TiffDecodeState& state, const char* fallback) {
  if (!state.read_error.empty()) return state.read_error;
  if (state.message[0] != '\0') return state.message;
  return fallback;
}

// Declares every extra sample (alpha, associated or not) unspecified, so that the RGBA reader
// ignores it instead of premultiplying the colours: alpha is dropped, not blended.
void ignore_extra_samples(TIFF* tiff) {
  std::uint16_t count = 0;
  std::uint16_t* kinds = nullptr;
  if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds) == 0 || count == 0) return;
  const std::vector<std::uint16_t> unspecified(count, EXTRASAMPLE_UNSPECIFIED);
  TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, count, unspecified.data());
}

}  // namespace

std::expected<DecodedImage, std::string> decode_tiff(ByteSource& source,
                                                     const DecodeRequest& request) try {
  TiffDecodeState state;
  state.source = &source;
  std::unique_ptr<TIFFOpenOptions, OptionsFree> options(TIFFOpenOptionsAlloc());
  if (!options) return std::unexpected(std::string("out of memory"));
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(request.budget_bytes));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), on_tiff_error, &state);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), on_tiff_warning, &state);
  // "m": no memory mapping, the source is read through the callbacks.
  std::unique_ptr<TIFF, TiffClose> tiff(TIFFClientOpenExt(
      "image", "rm", &state, on_tiff_read, on_tiff_write, on_tiff_seek, on_tiff_close,
      on_tiff_size, on_tiff_map, on_tiff_unmap, options.get()));
  if (!tiff) return std::unexpected(error_text(state, "not a readable TIFF file"));

  ignore_extra_samples(tiff.get());
  char reason[1024] = {};
  if (TIFFRGBAImageOK(tiff.get(), reason) == 0) return std::unexpected(std::string(reason));
  TIFFRGBAImage reader{};
  if (TIFFRGBAImageBegin(&reader, tiff.get(), /*stop_on_error=*/1, reason) == 0) {
    return std::unexpected(std::string(reason));
  }
  std::unique_ptr<TIFFRGBAImage, RgbaImageEnd> reader_guard(&reader);
  // Rows come out in file order: no orientation tag is applied.
  reader.req_orientation = reader.orientation;
  const std::uint32_t width = reader.width;
  const std::uint32_t height = reader.height;
  if (auto fits = detail::check_budget(width, height, detail::pixel_bytes(width, height, 4 + 3),
                                       request);
      !fits) {
    return std::unexpected(fits.error());
  }
  std::vector<std::uint32_t> raster(std::size_t{width} * height);
  if (TIFFRGBAImageGet(&reader, raster.data(), width, height) == 0) {
    return std::unexpected(error_text(state, "failed to read the TIFF image data"));
  }

  auto image = detail::allocate_rgb(width, height);
  if (!image) return std::unexpected(image.error());
  std::uint8_t* out = image->pixels.data();
  for (const std::uint32_t abgr : raster) {
    *out++ = static_cast<std::uint8_t>(TIFFGetR(abgr));
    *out++ = static_cast<std::uint8_t>(TIFFGetG(abgr));
    *out++ = static_cast<std::uint8_t>(TIFFGetB(abgr));
  }
  return DecodedImage{std::move(*image), PixelSize{width, height}};
} catch (const std::bad_alloc&) {
  return std::unexpected(std::string("out of memory"));
}

}  // namespace quistal::image
