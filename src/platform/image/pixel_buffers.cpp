#include "platform/image/pixel_buffers.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace quistal::image {

namespace {

struct Kept {
  std::mutex mutex;
  std::size_t keepings = 0;
  std::vector<std::vector<std::uint8_t>> buffers;
};

// Never destroyed: a thumbnail pass may still be decoding while the process exits.
Kept& kept() {
  static Kept* const instance = new Kept();
  return *instance;
}

}  // namespace

PixelBufferKeeping::PixelBufferKeeping() {
  Kept& pool = kept();
  const std::scoped_lock lock(pool.mutex);
  ++pool.keepings;
}

PixelBufferKeeping::~PixelBufferKeeping() {
  Kept& pool = kept();
  std::vector<std::vector<std::uint8_t>> freed;
  {
    const std::scoped_lock lock(pool.mutex);
    if (--pool.keepings == 0) freed.swap(pool.buffers);
  }
  // Freed outside the lock: other threads' decodes need not wait for it.
}

std::vector<std::uint8_t> take_pixel_buffer(std::size_t bytes) {
  std::vector<std::uint8_t> buffer;
  {
    Kept& pool = kept();
    const std::scoped_lock lock(pool.mutex);
    auto best = pool.buffers.end();
    for (auto it = pool.buffers.begin(); it != pool.buffers.end(); ++it) {
      const bool fits = it->capacity() >= bytes && it->capacity() / kMostTimesLarger <= bytes;
      if (fits && (best == pool.buffers.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best != pool.buffers.end()) {
      buffer = std::move(*best);
      pool.buffers.erase(best);
    }
  }
  buffer.assign(bytes, 0);
  return buffer;
}

void keep_pixel_buffer(std::vector<std::uint8_t>&& pixels) {
  std::vector<std::uint8_t> buffer = std::move(pixels);
  buffer.clear();
  if (buffer.capacity() == 0) return;
  Kept& pool = kept();
  const std::scoped_lock lock(pool.mutex);
  if (pool.keepings == 0) return;
  pool.buffers.push_back(std::move(buffer));
  if (pool.buffers.size() <= kKeptPixelBuffers) return;
  // The smallest goes: a large buffer serves every smaller photo.
  const auto smallest = std::ranges::min_element(
    pool.buffers, [](const auto& a, const auto& b) { return a.capacity() < b.capacity(); });
  buffer = std::move(*smallest);
  pool.buffers.erase(smallest);
  // `buffer` (the smallest) is freed on return, after the lock.
}

std::size_t kept_pixel_buffer_count() {
  Kept& pool = kept();
  const std::scoped_lock lock(pool.mutex);
  return pool.buffers.size();
}

}  // namespace quistal::image
