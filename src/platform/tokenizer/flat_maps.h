#pragma once
// Open-addressing hash maps for the vocabularies and merge tables. A 33 MB tokenizer.json holds
// a quarter of a million tokens and half a million merges; node-based maps spend most of a
// load on allocation and cache misses, these keep keys in one arena and slots in one array.
// Built once, then read-only (safe for concurrent readers).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quistal::tokenizer {

// Token text to id. Each slot holds the key's hash, place in the arena and id, so that a lookup
// touches one slot and the key's bytes.
class StringIdMap {
 public:
  void reserve(std::size_t count) {
    if (count * 2 > slots_.size()) rehash(capacity_for(count));
  }

  // Stores `id` for `key`; a key stored again keeps the latest id.
  void insert_or_assign(std::string_view key, std::uint32_t id) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(capacity_for(size_ + 1));
    const std::uint32_t hash = hash_of(key);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.length == kEmpty) {
        slot = Slot{hash, id, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size())};
        arena_.append(key);
        ++size_;
        return;
      }
      if (slot.hash == hash && key_of(slot) == key) {
        slot.id = id;
        return;
      }
    }
  }

  [[nodiscard]] std::optional<std::uint32_t> find(std::string_view key) const {
    if (size_ == 0) return std::nullopt;
    const std::uint32_t hash = hash_of(key);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.length == kEmpty) return std::nullopt;
      if (slot.hash == hash && key_of(slot) == key) return slot.id;
    }
  }

  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // as a length: no key is 4 GB long
  struct Slot {
    std::uint32_t hash = 0;
    std::uint32_t id = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = kEmpty;
  };

  static std::uint32_t hash_of(std::string_view key) {
    const std::uint64_t hash = std::hash<std::string_view>{}(key);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  }
  static std::size_t capacity_for(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    return capacity;
  }
  std::string_view key_of(const Slot& slot) const { return std::string_view(arena_).substr(slot.offset, slot.length); }
  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.length == kEmpty) continue;
      std::size_t at = slot.hash & mask_;
      while (slots_[at].length != kEmpty) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::string arena_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// A pair of token ids to the merge that joins them: its rank and the id of the result.
class MergeMap {
 public:
  struct Merge {
    std::uint32_t rank;
    std::uint32_t new_id;
  };

  explicit MergeMap(std::size_t expected = 0) { rehash(capacity_for(expected)); }

  // Stores the merge for (left, right); a pair listed again keeps the latest merge.
  void insert_or_assign(std::uint32_t left, std::uint32_t right, Merge merge) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(capacity_for(size_ + 1));
    const std::uint64_t key = key_of(left, right);
    for (std::size_t at = mix(key) & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.merge.rank == kEmpty) {
        slot = Slot{key, merge};
        ++size_;
        return;
      }
      if (slot.key == key) {
        slot.merge = merge;
        return;
      }
    }
  }

  [[nodiscard]] const Merge* find(std::uint32_t left, std::uint32_t right) const {
    const std::uint64_t key = key_of(left, right);
    for (std::size_t at = mix(key) & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.merge.rank == kEmpty) return nullptr;
      if (slot.key == key) return &slot.merge;
    }
  }

 private:
  // Ranks count the merges of a file, so the largest value never occurs and marks a free slot.
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
  struct Slot {
    std::uint64_t key = 0;
    Merge merge{kEmpty, 0};
  };

  static std::uint64_t key_of(std::uint32_t left, std::uint32_t right) {
    return (static_cast<std::uint64_t>(left) << 32) | right;
  }
  static std::uint64_t mix(std::uint64_t x) {  // splitmix64's finaliser
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  static std::size_t capacity_for(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    return capacity;
  }
  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.merge.rank == kEmpty) continue;
      std::size_t at = mix(slot.key) & mask_;
      while (slots_[at].merge.rank != kEmpty) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

// A 64-bit key to a 32-bit value; the trie's edges (node and byte to child node).
class U64ToU32Map {
 public:
  // Stores `value` for `key` unless the key is present; answers the value stored for it.
  std::uint32_t emplace(std::uint64_t key, std::uint32_t value) {
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 64 : slots_.size() * 2);
    for (std::size_t at = mix(key) & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.value == kEmpty) {
        slot = Slot{key, value};
        ++size_;
        return value;
      }
      if (slot.key == key) return slot.value;
    }
  }

  [[nodiscard]] std::optional<std::uint32_t> find(std::uint64_t key) const {
    if (size_ == 0) return std::nullopt;
    for (std::size_t at = mix(key) & mask_;; at = (at + 1) & mask_) {
      const Slot& slot = slots_[at];
      if (slot.value == kEmpty) return std::nullopt;
      if (slot.key == key) return slot.value;
    }
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;  // never stored: values are node indices
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t value = kEmpty;
  };
  static std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  }
  void rehash(std::size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.value == kEmpty) continue;
      std::size_t at = mix(slot.key) & mask_;
      while (slots_[at].value != kEmpty) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quistal::tokenizer
