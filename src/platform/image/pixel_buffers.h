// Pixel buffers kept from one decode to the next while a run decodes photo after photo.
//
// A wallpaper decodes into tens of megabytes. Allocated afresh for every photo, those pages are
// handed back to the system and faulted in again each time, which is dear on a virtual machine;
// kept, the next photo decodes into memory that is already there. Buffers are kept only while
// a `PixelBufferKeeping` lives (an embedding run holds one), so an idle application keeps none.
//
// Thread-safe: decoders on any thread take and hand back buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quistal::image {

// At most this many buffers are kept; a run decodes one photo while it encodes another.
inline constexpr std::size_t kKeptPixelBuffers = 2;
// A kept buffer serves a decode of at least a quarter of its size: a wallpaper's buffer serves
// the run's smaller photos, but not the scaled-down decode of a thumbnail, which would free it.
inline constexpr std::size_t kMostTimesLarger = 4;

// While one lives, buffers handed back are kept for later decodes; once the last one ends, the
// kept buffers are freed.
class PixelBufferKeeping {
public:
  PixelBufferKeeping();
  ~PixelBufferKeeping();
  PixelBufferKeeping(const PixelBufferKeeping&) = delete;
  PixelBufferKeeping& operator=(const PixelBufferKeeping&) = delete;
};

// A buffer of `bytes` zero bytes: the smallest kept one that holds them and is at most
// kMostTimesLarger times as large, else a new one.
// Throws std::bad_alloc as a vector's growth does.
[[nodiscard]] std::vector<std::uint8_t> take_pixel_buffer(std::size_t bytes);

// Hands a buffer's memory back: kept while a keeping lives (the largest ones, up to
// kKeptPixelBuffers), else freed.
void keep_pixel_buffer(std::vector<std::uint8_t>&& pixels);

// How many buffers are kept now (for tests).
[[nodiscard]] std::size_t kept_pixel_buffer_count();

}  // namespace quistal::image
