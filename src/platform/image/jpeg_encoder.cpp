// libjpeg's error_exit longjmps back to the function that called into the library; as in the
// decoder, those functions hold only trivially destructible locals, and the encoded bytes are
// copied into a C++ vector only after the library is done.
#include "platform/image/jpeg_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <system_error>

#include <jpeglib.h>

namespace quistal::image {
namespace {

// Holds all that one encode needs on both sides of a longjmp. It sits on the heap in encode_jpeg's
// unique_ptr, so the message, flag and output fields that compress changes after setjmp can still
// be read once the jump lands.
struct JpegEncodeState {
  jpeg_compress_struct info;
  jpeg_error_mgr error_manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  unsigned char* output;  // malloc'ed by the library's memory destination
  unsigned long output_size;
  // Set only once jpeg_create_compress has returned, so the deleter skips the destroy call when
  // creation itself failed.
  bool created;
};

// The text must be formatted before the jump, while the library's error code and parameters are at
// hand; encode_jpeg then returns it.
[[noreturn]] void on_error_exit(j_common_ptr info) {
  auto* state = static_cast<JpegEncodeState*>(info->client_data);
  (*info->err->format_message)(info, state->message);
  std::longjmp(state->jump, 1);
}

// Replaces the library's default, which prints to stderr.
void on_output_message(j_common_ptr) {}

bool compress(JpegEncodeState& state, const RgbImage& image) {
  // A library error lands here a second time with a nonzero value, so setjmp must come before the
  // first library call.
  if (setjmp(state.jump)) return false;
  jpeg_create_compress(&state.info);
  state.created = true;
  // Output starts null with size 0, which makes the library allocate and grow the buffer itself.
  jpeg_mem_dest(&state.info, &state.output, &state.output_size);
  state.info.image_width = image.width;
  state.info.image_height = image.height;
  state.info.input_components = 3;
  state.info.in_color_space = JCS_RGB;
  // Defaults depend on in_color_space and also reset the quantisation tables, so this goes after
  // the input fields and before the quality.
  jpeg_set_defaults(&state.info);
  jpeg_set_quality(&state.info, kJpegQuality, TRUE);
  jpeg_start_compress(&state.info, TRUE);
  const std::size_t stride = image.row_bytes();
  while (state.info.next_scanline < state.info.image_height) {
    // libjpeg takes non-const rows but only reads them.
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + state.info.next_scanline * stride);
    jpeg_write_scanlines(&state.info, &row, 1);
  }
  // Flushes the last data and stores the final pointer and size; neither is usable before this.
  jpeg_finish_compress(&state.info);
  return true;
}

struct StateDeleter {
  void operator()(JpegEncodeState* state) const {
    if (state->created) jpeg_destroy_compress(&state->info);
    std::free(state->output);
    delete state;
  }
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const RgbImage& image) {
  // Keeps the row loop inside the buffer: a 4 x 2 image must hold 24 bytes. A 0 x 0 image with no
  // pixels passes and is rejected by the library.
  if (image.pixels.size() != std::size_t{image.width} * image.height * 3) {
    return std::unexpected(std::string("pixel buffer does not match the image size"));
  }
  std::unique_ptr<JpegEncodeState, StateDeleter> state(new (std::nothrow) JpegEncodeState{});
  if (!state) return std::unexpected(std::string("out of memory"));
  state->info.client_data = state.get();
  state->info.err = jpeg_std_error(&state->error_manager);
  state->error_manager.error_exit = on_error_exit;
  state->error_manager.output_message = on_output_message;
  if (!compress(*state, image)) return std::unexpected(std::string(state->message));
  try {
    return std::vector<std::uint8_t>(state->output, state->output + state->output_size);
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
}

std::expected<void, std::string> write_jpeg(const std::filesystem::path& path,
                                            const RgbImage& image) {
  // Encoding comes first, so a failed encode leaves an existing file untouched.
  auto bytes = encode_jpeg(image);
  if (!bytes) return std::unexpected(bytes.error());
  const auto failure = [&path](int error) {
    return std::unexpected("failed to write image " + path.string() + ": " +
                           std::system_category().message(error));
  };
  int descriptor = -1;
  do {
    descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return failure(errno);
  std::size_t written = 0;
  // A write may accept fewer bytes than asked: if 4096 of 10000 go out, the next call sends the
  // remaining 5904.
  while (written < bytes->size()) {
    const ssize_t count = ::write(descriptor, bytes->data() + written, bytes->size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int error = errno;
      ::close(descriptor);
      return failure(error);
    }
    written += static_cast<std::size_t>(count);
  }
  // Some file systems report a failed write only at close.
  if (::close(descriptor) != 0) return failure(errno);
  return {};
}

}  // namespace quistal::image
