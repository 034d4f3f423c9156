// Parsed shards kept in memory between searches and upserts, so that a search does not parse
// hundreds of megabytes of JSON again and an upsert does not parse the file it is about to
// rewrite.
//
// Each entry is the content of one version of one shard file, held under the identity (device,
// inode, size, modification time) of the version it was read from or written as. A lookup hands
// out the entry only while the file still has that identity, so a search sees the current
// vectors whoever replaced the file: this store's writers (which put their new content in under
// the new identity while they hold the writer lock), another store or another program. Entries
// are immutable and shared: a reader keeps using the version it was handed while a writer puts a
// new one in, so nobody ever sees a half-changed shard.
//
// The cache holds at most its byte budget; the least recently used entries leave first, and a
// shard bigger than the whole budget is never kept (searches then stream it from the file).
//
// Threads: any thread; every member function takes the cache's own lock briefly.
#pragma once

#include <cstddef>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <mutex>

#include "embedding/packed_shard.h"
#include "embedding/shard_file_io.h"

namespace quistal::vector_store {

class ShardCache {
public:
    explicit ShardCache(std::size_t byte_budget) : byte_budget_(byte_budget) {}

    // The cache every store uses unless it is given another: a quarter of the machine's memory,
    // at most 4 GiB.
    [[nodiscard]] static std::shared_ptr<ShardCache> process_wide();

    [[nodiscard]] std::size_t byte_budget() const { return byte_budget_; }
    // The bytes held now; never more than the budget.
    [[nodiscard]] std::size_t held_bytes() const;

    // The content held for `path` if it was read or written as the version `identity` names.
    [[nodiscard]] std::shared_ptr<const PackedShard> find(const std::filesystem::path& path,
                                                          const FileIdentity& identity);

    // Holds `shard` as the content of version `identity` of `path`, replacing what was held for
    // the path, unless it alone exceeds the budget (then nothing stays held for the path).
    void put(const std::filesystem::path& path, const FileIdentity& identity,
             std::shared_ptr<const PackedShard> shard);

    // Forgets what is held for `path`.
    void drop(const std::filesystem::path& path);

private:
    struct Entry {
        FileIdentity identity;
        std::shared_ptr<const PackedShard> shard;
        std::size_t bytes = 0;
        std::list<std::filesystem::path>::iterator recency;
    };

    void erase(std::map<std::filesystem::path, Entry>::iterator entry);

    const std::size_t byte_budget_;
    mutable std::mutex mutex_;
    std::map<std::filesystem::path, Entry> entries_;
    // Most recently used first.
    std::list<std::filesystem::path> recency_;
    std::size_t held_bytes_ = 0;
};

}  // namespace quistal::vector_store
