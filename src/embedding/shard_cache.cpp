/*
 * Keeps parsed shards in a map by path, with a list of the same paths ordered by last use. A hit
 * moves its path to the front, and put evicts from the back until the new shard fits. The map, the
 * list and the byte count change together under one mutex.
 */
#include "embedding/shard_cache.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace quistal::vector_store {

namespace {

std::size_t default_budget() {
    constexpr std::size_t kMaxBudget = std::size_t{4} << 30;
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::size_t{1} << 30;
    // With 8 GiB of memory this gives 2 GiB; from 16 GiB upwards the cap applies.
    return std::min(kMaxBudget, static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size) / 4);
}

}  // namespace

std::shared_ptr<ShardCache> ShardCache::process_wide() {
    // Never destroyed: a run still active at exit may be using it after static destructors.
    static const auto* const cache = new std::shared_ptr<ShardCache>(std::make_shared<ShardCache>(default_budget()));
    return *cache;
}

std::size_t ShardCache::held_bytes() const {
    const std::lock_guard guard(mutex_);
    return held_bytes_;
}

std::shared_ptr<const PackedShard> ShardCache::find(const std::filesystem::path& path, const FileIdentity& identity) {
    const std::lock_guard guard(mutex_);
    const auto entry = entries_.find(path);
    if (entry == entries_.end()) return nullptr;
    if (entry->second.identity != identity) {
        // The file changed behind the cache's back; the old content is of no use any more.
        erase(entry);
        return nullptr;
    }
    // Splicing moves the list node without invalidating the iterator stored in the entry.
    recency_.splice(recency_.begin(), recency_, entry->second.recency);
    return entry->second.shard;
}

void ShardCache::put(const std::filesystem::path& path, const FileIdentity& identity,
                     std::shared_ptr<const PackedShard> shard) {
    const std::size_t bytes = shard->memory_bytes();
    const std::lock_guard guard(mutex_);
    if (const auto old = entries_.find(path); old != entries_.end()) erase(old);
    // The old version is already gone here. Past this check the eviction loop must end, because
    // the shard fits once held_bytes_ reaches 0.
    if (bytes > byte_budget_) return;
    while (held_bytes_ + bytes > byte_budget_) erase(entries_.find(recency_.back()));
    recency_.push_front(path);
    entries_.emplace(path, Entry{identity, std::move(shard), bytes, recency_.begin()});
    held_bytes_ += bytes;
}

void ShardCache::drop(const std::filesystem::path& path) {
    const std::lock_guard guard(mutex_);
    if (const auto entry = entries_.find(path); entry != entries_.end()) erase(entry);
}

// The caller holds mutex_. The list node goes first, because its iterator lives in the map entry.
void ShardCache::erase(std::map<std::filesystem::path, Entry>::iterator entry) {
    held_bytes_ -= entry->second.bytes;
    recency_.erase(entry->second.recency);
    entries_.erase(entry);
}

}  // namespace quistal::vector_store
