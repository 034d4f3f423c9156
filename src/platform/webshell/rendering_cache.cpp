/*
 * Identifies a rendering by its source file's state and size asked, and keeps finished ones in a
 * list ordered by use, with a hash map pointing into it. Both structures and the byte total change
 * together under one mutex, so each entry in the list has exactly one in the map.
 */
#include "platform/webshell/rendering_cache.h"

#include <sys/stat.h>

#include <functional>
#include <utility>

namespace quistal::webshell {

std::size_t RenderingKeyHash::operator()(const RenderingKey& key) const noexcept {
    std::size_t seed = 0;
    const auto mix = [&seed](auto value) {
        // The shifts of the running seed make the order of fields count, so equal values in
        // swapped fields do not simply cancel out.
        seed ^= std::hash<decltype(value)>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(key.device);
    mix(key.inode);
    mix(key.size);
    mix(key.modified_seconds);
    mix(key.modified_nanoseconds);
    mix(key.changed_seconds);
    mix(key.changed_nanoseconds);
    mix(key.side);
    return seed;
}

std::optional<RenderingKey> rendering_key(const AssetAnswer& answer) {
    if (!answer.ok() || !answer.rendering_side) return std::nullopt;
    struct stat status {};
    if (::fstat(answer.opened.fd(), &status) != 0) return std::nullopt;
    return RenderingKey{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::uint64_t>(status.st_size),
                        static_cast<std::int64_t>(status.st_mtim.tv_sec),
                        static_cast<std::int64_t>(status.st_mtim.tv_nsec),
                        static_cast<std::int64_t>(status.st_ctim.tv_sec),
                        static_cast<std::int64_t>(status.st_ctim.tv_nsec),
                        *answer.rendering_side};
}

RenderingBytes RenderingCache::find(const RenderingKey& key) {
    const std::lock_guard lock(mutex_);
    const auto found = by_key_.find(key);
    if (found == by_key_.end()) return nullptr;
    // Splicing moves the node without invalidating its iterator, so the map needs no update.
    recent_.splice(recent_.begin(), recent_, found->second);
    // The caller shares ownership, so the bytes outlive a later eviction.
    return found->second->bytes;
}

void RenderingCache::keep(const RenderingKey& key, std::vector<std::uint8_t> bytes) {
    const std::size_t added = bytes.size();
    // Checked first, or the loop below would empty the cache and still go over the capacity.
    if (added > capacity_) return;
    auto kept = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    const std::lock_guard lock(mutex_);
    // An older copy under the same key goes first, so its bytes are not counted twice.
    if (const auto found = by_key_.find(key); found != by_key_.end()) {
        size_ -= found->second->bytes->size();
        recent_.erase(found->second);
        by_key_.erase(found);
    }
    // With capacity 100, entries of 50 and 40 and 30 to add, 120 is too much; dropping the 40 at
    // the back leaves 50, and the total becomes 80.
    while (!recent_.empty() && size_ + added > capacity_) {
        size_ -= recent_.back().bytes->size();
        // The key lives in the list entry, so the map is cleared before the entry is popped.
        by_key_.erase(recent_.back().key);
        recent_.pop_back();
    }
    recent_.push_front(Entry{key, std::move(kept)});
    by_key_.emplace(key, recent_.begin());
    size_ += added;
}

std::size_t RenderingCache::size_bytes() const {
    const std::lock_guard lock(mutex_);
    return size_;
}

}  // namespace quistal::webshell
