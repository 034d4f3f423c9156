// JPEG through libjpeg-turbo.
//
// libjpeg reports errors by calling error_exit, which must not return; we longjmp back to the
// step that called into the library. A longjmp skips C++ destructors, so every function that
// calls setjmp, and every callback the library runs, holds only trivially destructible locals;
// C++ objects (the result vector, error strings) live in the caller's frame, outside the jump.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <jerror.h>
#include <jpeglib.h>

#include "platform/image/decoders.h"
#include "platform/image/resize.h"

namespace quistal::image {
namespace {

constexpr std::size_t kInputChunkBytes = 64 * 1024;
constexpr std::size_t kMessageBytes = JMSG_LENGTH_MAX + 256;
// Rows handed to one jpeg_read_scanlines call; libjpeg-turbo writes whole row groups straight
// into our buffer when it may.
constexpr int kRowsPerRead = 16;

// Everything libjpeg touches for one decode: plain C data, so a longjmp leaves nothing to
// unwind. `client_data` of the decompress struct points back at it.
struct JpegDecodeState {
  jpeg_decompress_struct info;
  jpeg_error_mgr error_manager;
  std::jmp_buf jump;
  char message[kMessageBytes];
  jpeg_source_mgr source_manager;
  ByteSource* source;
  JOCTET input[kInputChunkBytes];
  bool created;
};

JpegDecodeState& state_of(j_common_ptr info) {
  return *static_cast<JpegDecodeState*>(info->client_data);
}

void copy_message(char (&target)[kMessageBytes], const char* text) {
  std::snprintf(target, kMessageBytes, "%s", text);
}

[[noreturn]] void on_error_exit(j_common_ptr info) {
  JpegDecodeState& state = state_of(info);
  // A message set before the jump (a read failure) is more precise than the library's code.
  if (state.message[0] == '\0') (*info->err->format_message)(info, state.message);
  std::longjmp(state.jump, 1);
}

// Warnings (for example extraneous bytes before a marker) leave the image usable; stay quiet.
void on_output_message(j_common_ptr) {}

void on_init_source(j_decompress_ptr) {}
void on_term_source(j_decompress_ptr) {}

// Reads the next chunk into the state's input buffer. Answers the count, or -1 with the read
// error copied into the message. Its C++ temporaries end before it returns, so the caller may
// jump out of the library afterwards.
long read_next_chunk(JpegDecodeState& state) noexcept {
  auto count = state.source->read(std::span(state.input, kInputChunkBytes));
  if (!count) {
    copy_message(state.message, count.error().c_str());
    return -1;
  }
  return static_cast<long>(*count);
}

bool seek_source(JpegDecodeState& state, std::uint64_t position) noexcept {
  auto moved = state.source->seek(position);
  if (!moved) {
    copy_message(state.message, moved.error().c_str());
    return false;
  }
  return true;
}

boolean on_fill_input_buffer(j_decompress_ptr info) {
  JpegDecodeState& state = state_of(reinterpret_cast<j_common_ptr>(info));
  const long count = read_next_chunk(state);
  if (count < 0) on_error_exit(reinterpret_cast<j_common_ptr>(info));
  // The standard sources pad a truncated file with an end marker and decode grey; a cut-off
  // file is an error here instead, so that it is not catalogued as a good image.
  if (count == 0) ERREXIT(info, JWRN_JPEG_EOF);
  state.source_manager.next_input_byte = state.input;
  state.source_manager.bytes_in_buffer = static_cast<std::size_t>(count);
  return TRUE;
}

void on_skip_input_data(j_decompress_ptr info, long byte_count) {
  if (byte_count <= 0) return;
  JpegDecodeState& state = state_of(reinterpret_cast<j_common_ptr>(info));
  jpeg_source_mgr& manager = state.source_manager;
  const auto skip = static_cast<std::size_t>(byte_count);
  if (skip <= manager.bytes_in_buffer) {
    manager.next_input_byte += skip;
    manager.bytes_in_buffer -= skip;
    return;
  }
  // Skipping past the end shows up as end of input at the next fill.
  const std::uint64_t target = state.source->position() + (skip - manager.bytes_in_buffer);
  manager.next_input_byte = state.input;
  manager.bytes_in_buffer = 0;
  if (!seek_source(state, target)) on_error_exit(reinterpret_cast<j_common_ptr>(info));
}

bool read_header(JpegDecodeState& state) {
  if (setjmp(state.jump)) return false;
  jpeg_create_decompress(&state.info);
  state.created = true;
  state.info.src = &state.source_manager;
  jpeg_read_header(&state.info, TRUE);
  return true;
}

bool calculate_output_size(JpegDecodeState& state) {
  if (setjmp(state.jump)) return false;
  jpeg_calc_output_dimensions(&state.info);
  return true;
}

// Adobe's CMYK JPEGs store inverted ink values (255 is no ink); others store plain ink.
void cmyk_row_to_rgb(const std::uint8_t* cmyk, std::uint8_t* rgb, JDIMENSION width,
                     bool inverted) {
  for (JDIMENSION x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    const unsigned k = inverted ? cmyk[3] : 255u - cmyk[3];
    for (int channel = 0; channel < 3; ++channel) {
      const unsigned ink = inverted ? cmyk[channel] : 255u - cmyk[channel];
      rgb[channel] = static_cast<std::uint8_t>((ink * k + 127) / 255);
    }
  }
}

// Decodes every scanline into `rgb` (output_width * 3 bytes per row). CMYK output goes
// through `cmyk_rows` (kRowsPerRead rows of output_width * 4 bytes) and is converted.
bool read_pixels(JpegDecodeState& state, std::uint8_t* rgb, std::uint8_t* cmyk_rows) {
  if (setjmp(state.jump)) return false;
  jpeg_start_decompress(&state.info);
  const std::size_t rgb_stride = std::size_t{state.info.output_width} * 3;
  const std::size_t cmyk_stride = std::size_t{state.info.output_width} * 4;
  const bool inverted = state.info.saw_Adobe_marker != 0;
  JSAMPROW rows[kRowsPerRead];
  while (state.info.output_scanline < state.info.output_height) {
    const JDIMENSION first = state.info.output_scanline;
    const JDIMENSION wanted = std::min<JDIMENSION>(kRowsPerRead, state.info.output_height - first);
    for (JDIMENSION i = 0; i < wanted; ++i) {
      rows[i] = cmyk_rows != nullptr ? cmyk_rows + i * cmyk_stride : rgb + (first + i) * rgb_stride;
    }
    const JDIMENSION got = jpeg_read_scanlines(&state.info, rows, wanted);
    if (cmyk_rows != nullptr) {
      for (JDIMENSION i = 0; i < got; ++i) {
        cmyk_row_to_rgb(rows[i], rgb + (first + i) * rgb_stride, state.info.output_width,
                        inverted);
      }
    }
  }
  return true;
}

// Memory that the library keeps for whole-image coefficient buffers, which progressive and
// multi-scan files need whatever the output scale.
std::uint64_t coefficient_bytes(const jpeg_decompress_struct& info) {
  std::uint64_t total = 0;
  for (int i = 0; i < info.num_components; ++i) {
    const jpeg_component_info& component = info.comp_info[i];
    total = detail::add_bytes(total, detail::pixel_bytes(component.width_in_blocks,
                                                         component.height_in_blocks,
                                                         DCTSIZE2 * sizeof(JCOEF)));
  }
  return total;
}

// The smallest M of the M/8 scales whose output still covers `cover`; 8 when none is smaller.
unsigned scale_numerator_to_cover(JDIMENSION width, JDIMENSION height, PixelSize cover) {
  for (unsigned m = 1; m < 8; ++m) {
    const std::uint64_t scaled_width = (std::uint64_t{width} * m + 7) / 8;
    const std::uint64_t scaled_height = (std::uint64_t{height} * m + 7) / 8;
    if (scaled_width >= cover.width && scaled_height >= cover.height) return m;
  }
  return 8;
}

struct StateDeleter {
  void operator()(JpegDecodeState* state) const {
    if (state->created) jpeg_destroy_decompress(&state->info);
    delete state;
  }
};

}  // namespace

std::expected<DecodedImage, std::string> decode_jpeg(ByteSource& source,
                                                     const DecodeRequest& request) {
  std::unique_ptr<JpegDecodeState, StateDeleter> state(new (std::nothrow) JpegDecodeState{});
  if (!state) return std::unexpected(std::string("out of memory"));
  state->info.client_data = state.get();
  state->info.err = jpeg_std_error(&state->error_manager);
  state->error_manager.error_exit = on_error_exit;
  state->error_manager.output_message = on_output_message;
  state->source = &source;
  state->source_manager.init_source = on_init_source;
  state->source_manager.fill_input_buffer = on_fill_input_buffer;
  state->source_manager.skip_input_data = on_skip_input_data;
  state->source_manager.resync_to_restart = jpeg_resync_to_restart;
  state->source_manager.term_source = on_term_source;

  if (!read_header(*state)) return std::unexpected(std::string(state->message));
  jpeg_decompress_struct& info = state->info;
  const PixelSize full_size{info.image_width, info.image_height};

  const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
  info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  if (request.thumbnail_box) {
    info.scale_num =
        scale_numerator_to_cover(info.image_width, info.image_height,
                                 thumbnail_size(full_size, *request.thumbnail_box));
    info.scale_denom = 8;
  }
  if (!calculate_output_size(*state)) return std::unexpected(std::string(state->message));

  std::uint64_t needed = detail::pixel_bytes(info.output_width, info.output_height, 3);
  if (cmyk) {
    needed = detail::add_bytes(needed, detail::pixel_bytes(info.output_width, kRowsPerRead, 4));
  }
  if (info.progressive_mode || info.buffered_image) {
    needed = detail::add_bytes(needed, coefficient_bytes(info));
  }
  if (auto fits = detail::check_budget(info.image_width, info.image_height, needed,
                                       request);
      !fits) {
    return std::unexpected(fits.error());
  }
  // A sequential file with several scans also buffers coefficients; the library fails
  // instead of exceeding the budget.
  info.mem->max_memory_to_use = static_cast<long>(request.budget_bytes);

  auto image = detail::allocate_rgb(info.output_width, info.output_height);
  if (!image) return std::unexpected(image.error());
  std::unique_ptr<std::uint8_t[]> cmyk_rows;
  if (cmyk) {
    cmyk_rows.reset(new (std::nothrow) std::uint8_t[std::size_t{info.output_width} * 4 *
                                                    kRowsPerRead]);
    if (!cmyk_rows) return std::unexpected(std::string("out of memory"));
  }
  if (!read_pixels(*state, image->pixels.data(), cmyk_rows.get())) {
    return std::unexpected(std::string(state->message));
  }
  return DecodedImage{std::move(*image), full_size};
}

}  // namespace quistal::image
