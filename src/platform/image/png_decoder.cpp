// PNG through libpng.
//
// libpng reports errors by calling our error function, which must not return; it longjmps
// back to the step that called into the library. As in the JPEG decoder, the functions that
// call setjmp and the callbacks the library runs hold only trivially destructible locals.
#include <csetjmp>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <png.h>

#include "platform/image/decoders.h"
#include "platform/image/resize.h"
#include "platform/image/row_resampler.h"

namespace quistal::image {
namespace {

constexpr std::size_t kMessageBytes = 512;

struct PngDecodeState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ByteSource* source = nullptr;
  char message[kMessageBytes] = {};
  char read_error[kMessageBytes] = {};
};

void on_png_error(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngDecodeState*>(png_get_error_ptr(png));
  if (state->message[0] == '\0') std::snprintf(state->message, kMessageBytes, "%s", text);
  png_longjmp(png, 1);
}

// Warnings (a damaged ancillary chunk, for instance) leave the pixels usable; stay quiet.
void on_png_warning(png_structp, png_const_charp) {}

// Fills `data` completely, or answers false with the reason in read_error. Its C++
// temporaries end before it returns, so the caller may jump out of the library afterwards.
bool read_exactly(PngDecodeState& state, png_bytep data, std::size_t length) noexcept {
  auto count = read_fully(*state.source, std::span(data, length));
  if (!count) {
    std::snprintf(state.read_error, kMessageBytes, "%s", count.error().c_str());
    return false;
  }
  if (*count != length) {
    std::snprintf(state.read_error, kMessageBytes, "unexpected end of file");
    return false;
  }
  return true;
}

void on_png_read(png_structp png, png_bytep data, std::size_t length) {
  auto* state = static_cast<PngDecodeState*>(png_get_io_ptr(png));
  if (!read_exactly(*state, data, length)) png_error(png, state->read_error);
}

bool read_info(PngDecodeState& state) {
  if (setjmp(png_jmpbuf(state.png))) return false;
  png_read_info(state.png, state.info);
  return true;
}

// Asks libpng for 8-bit RGB whatever the file holds: palette expanded, grey replicated,
// 16-bit samples scaled (not truncated), alpha stripped rather than composed.
bool request_rgb8(PngDecodeState& state) {
  if (setjmp(png_jmpbuf(state.png))) return false;
  png_structp png = state.png;
  const int color_type = png_get_color_type(png, state.info);
  const int bit_depth = png_get_bit_depth(png, state.info);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0 && bit_depth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (bit_depth == 16) png_set_scale_16(png);
  png_set_strip_alpha(png);
  if ((color_type & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, state.info);
  return true;
}

// Decodes every row of every interlace pass straight into `rgb`; libpng merges the passes.
bool read_rows(PngDecodeState& state, std::uint8_t* rgb, std::size_t stride, int passes) {
  if (setjmp(png_jmpbuf(state.png))) return false;
  const png_uint_32 height = png_get_image_height(state.png, state.info);
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_read_row(state.png, rgb + y * stride, nullptr);
    }
  }
  return true;
}

// Hands each row of a plain (not interlaced) file to the resampler as soon as it is decoded,
// through the one-row buffer `row`.
bool stream_rows(PngDecodeState& state, std::uint8_t* row, RowResampler& resampler) {
  if (setjmp(png_jmpbuf(state.png))) return false;
  const png_uint_32 height = png_get_image_height(state.png, state.info);
  for (png_uint_32 y = 0; y < height; ++y) {
    png_read_row(state.png, row, nullptr);
    resampler.add_row(row);
  }
  return true;
}

struct StateDeleter {
  void operator()(PngDecodeState* state) const {
    if (state->png != nullptr) {
      png_destroy_read_struct(&state->png, state->info != nullptr ? &state->info : nullptr,
                              nullptr);
    }
    delete state;
  }
};

}  // namespace

std::expected<DecodedImage, std::string> decode_png(ByteSource& source,
                                                    const DecodeRequest& request) {
  std::unique_ptr<PngDecodeState, StateDeleter> state(new (std::nothrow) PngDecodeState{});
  if (!state) return std::unexpected(std::string("out of memory"));
  state->source = &source;
  state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), on_png_error,
                                      on_png_warning);
  if (state->png == nullptr) return std::unexpected(std::string("out of memory"));
  state->info = png_create_info_struct(state->png);
  if (state->info == nullptr) return std::unexpected(std::string("out of memory"));
  png_set_read_fn(state->png, state.get(), on_png_read);

  if (!read_info(*state)) return std::unexpected(std::string(state->message));
  const png_uint_32 width = png_get_image_width(state->png, state->info);
  const png_uint_32 height = png_get_image_height(state->png, state->info);
  if (auto fits = detail::check_budget(width, height, detail::pixel_bytes(width, height, 3),
                                       request);
      !fits) {
    return std::unexpected(fits.error());
  }
  const int passes = png_get_interlace_type(state->png, state->info) == PNG_INTERLACE_ADAM7
                         ? PNG_INTERLACE_ADAM7_PASSES
                         : 1;
  if (!request_rgb8(*state)) return std::unexpected(std::string(state->message));
  if (png_get_channels(state->png, state->info) != 3 ||
      png_get_bit_depth(state->png, state->info) != 8 ||
      png_get_rowbytes(state->png, state->info) != std::size_t{width} * 3) {
    return std::unexpected(std::string("unsupported PNG pixel layout"));
  }

  if (request.thumbnail_box && passes == 1) {
    // A thumbnail never needs the whole image in memory: shrink row by row.
    const PixelSize full_size{width, height};
    try {
      RowResampler resampler(full_size, thumbnail_size(full_size, *request.thumbnail_box));
      std::vector<std::uint8_t> row(std::size_t{width} * 3);
      if (!stream_rows(*state, row.data(), resampler)) {
        return std::unexpected(std::string(state->message));
      }
      return DecodedImage{resampler.finish(), full_size};
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("out of memory"));
    }
  }

  auto image = detail::allocate_rgb(width, height);
  if (!image) return std::unexpected(image.error());
  if (!read_rows(*state, image->pixels.data(), image->row_bytes(), passes)) {
    return std::unexpected(std::string(state->message));
  }
  // The chunks after the image data are not needed; a file cut off after its last row still
  // yields every pixel.
  return DecodedImage{std::move(*image), PixelSize{width, height}};
}

}  // namespace quistal::image
