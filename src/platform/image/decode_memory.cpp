/*
 * Counts bytes against a fixed capacity and blocks a claim until its amount fits; the memory
 * itself is allocated elsewhere.
 */
#include "platform/image/decode_memory.h"

#include <algorithm>

namespace quistal::image {

std::uint64_t DecodeMemoryPool::in_use() const {
  std::lock_guard lock(mutex_);
  return in_use_;
}

std::uint64_t DecodeMemoryPool::most_in_use() const {
  std::lock_guard lock(mutex_);
  return most_in_use_;
}

std::size_t DecodeMemoryPool::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

bool DecodeMemoryPool::take(std::uint64_t bytes) {
  if (bytes > capacity_) return false;
  std::unique_lock lock(mutex_);
  // Subtracting from the capacity cannot wrap, since in_use_ never exceeds it, whereas in_use_ +
  // bytes could. With a capacity of 100 and 70 held, a take of 40 waits until at most 60 are held.
  if (capacity_ - in_use_ < bytes) {
    ++waiting_;
    freed_.wait(lock, [&] { return capacity_ - in_use_ >= bytes; });
    --waiting_;
  }
  in_use_ += bytes;
  most_in_use_ = std::max(most_in_use_, in_use_);
  return true;
}

void DecodeMemoryPool::give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mutex_);
    in_use_ -= bytes;
  }
  // Waiters ask for different amounts: each checks whether it now fits.
  freed_.notify_all();
}

bool DecodeMemoryClaim::take(std::uint64_t bytes) {
  release();
  if (!pool_->take(bytes)) return false;
  held_ = bytes;
  return true;
}

void DecodeMemoryClaim::release() {
  pool_->give_back(held_);
  // Zeroed so that a second release, such as the destructor's, gives nothing back.
  held_ = 0;
}

}  // namespace quistal::image
