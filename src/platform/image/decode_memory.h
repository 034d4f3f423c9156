// Pixel memory that decodes running at the same time share.
//
// Each decode is held to its own budget (DecodeRequest::budget_bytes), but decodes that run side
// by side each stay under it, so four of them may hold four budgets at once: four renderings of
// a hostile PNG that declares 13000 x 13000 held almost 2 GiB. A `DecodeMemoryPool` bounds the
// total instead. A decode given a `DecodeMemoryClaim` takes what it needs from the pool once it
// knows the image's declared size and before it allocates anything large, waiting while other
// claims hold too much, and keeps it until the claim ends, that is until its caller is done with
// the decoded pixels.
//
// Thread-safe: any number of threads claim from one pool. A claim belongs to one decode on one
// thread. The pool must outlive its claims.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

namespace quistal::image {

class DecodeMemoryPool {
public:
  explicit DecodeMemoryPool(std::uint64_t capacity_bytes) : capacity_(capacity_bytes) {}
  DecodeMemoryPool(const DecodeMemoryPool&) = delete;
  DecodeMemoryPool& operator=(const DecodeMemoryPool&) = delete;

  [[nodiscard]] std::uint64_t capacity() const { return capacity_; }
  // What the claims hold now, and the most they have held at once (for tests and benches).
  [[nodiscard]] std::uint64_t in_use() const;
  [[nodiscard]] std::uint64_t most_in_use() const;
  // How many claims wait for memory now (for tests).
  [[nodiscard]] std::size_t waiting() const;

private:
  friend class DecodeMemoryClaim;

  // Waits until `bytes` fit beside what is held, then holds them; false at once when they
  // exceed the capacity, since no wait could make them fit.
  bool take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes);

  const std::uint64_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t in_use_ = 0;
  std::uint64_t most_in_use_ = 0;
  std::size_t waiting_ = 0;
};

// One decode's share of a pool, given back when the claim ends.
class DecodeMemoryClaim {
public:
  explicit DecodeMemoryClaim(DecodeMemoryPool& pool) : pool_(&pool) {}
  DecodeMemoryClaim(const DecodeMemoryClaim&) = delete;
  DecodeMemoryClaim& operator=(const DecodeMemoryClaim&) = delete;
  ~DecodeMemoryClaim() { release(); }

  // Holds `bytes` of the pool, waiting for them as long as needed; what the claim held before is
  // given back first, so a waiting claim never holds memory others wait for. Fails when the
  // bytes exceed the pool's capacity.
  [[nodiscard]] bool take(std::uint64_t bytes);
  void release();

  [[nodiscard]] std::uint64_t held() const { return held_; }
  [[nodiscard]] std::uint64_t pool_capacity() const { return pool_->capacity(); }

  // Set when the decode was refused for its memory (by its own budget or the pool's capacity),
  // so a caller can tell an image too large to decode from one that does not decode at all.
  void note_over_budget() { over_budget_ = true; }
  [[nodiscard]] bool over_budget() const { return over_budget_; }

private:
  DecodeMemoryPool* pool_;
  std::uint64_t held_ = 0;
  bool over_budget_ = false;
};

}  // namespace quistal::image
