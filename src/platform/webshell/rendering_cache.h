// Recently made renderings of the `asset` scheme, kept by the file they were made from.
//
// A card scrolled back into view, or shown again on another screen, asks for the same rendering
// again, and the web view keeps no decoded image for it; without a copy here every ask decodes
// the original again (150-460 ms of CPU for a 5K image). The copies are small JPEGs, kept within
// a budget in bytes, the least recently used going first.
//
// A key names the file itself (device and inode of the descriptor that the scope check opened,
// never its name again) together with what changes when the file is written (size, modification
// and status-change times to the nanosecond), and the size asked: a file written since gets a
// new key, so its old rendering is never answered again.
//
// Threads: any; the cache locks itself. Owned by the renderings' queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/webshell/asset_scope.h"

namespace quistal::webshell {

struct RenderingKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::int64_t modified_nanoseconds = 0;
    std::int64_t changed_seconds = 0;
    std::int64_t changed_nanoseconds = 0;
    std::uint32_t side = 0;

    friend bool operator==(const RenderingKey&, const RenderingKey&) = default;
};

struct RenderingKeyHash {
    std::size_t operator()(const RenderingKey& key) const noexcept;
};

// The key of the rendering `answer` asks for (ok(), with rendering_side set), read from its
// open descriptor; none when the descriptor cannot be read or no rendering was asked.
[[nodiscard]] std::optional<RenderingKey> rendering_key(const AssetAnswer& answer);

using RenderingBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

class RenderingCache {
public:
    explicit RenderingCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

    // The rendering kept for `key`, now the most recently used; null when none is kept.
    [[nodiscard]] RenderingBytes find(const RenderingKey& key);

    // Keeps `bytes` for `key`, letting the least recently used go until the whole fits the
    // capacity; a rendering larger than the capacity by itself is not kept.
    void keep(const RenderingKey& key, std::vector<std::uint8_t> bytes);

    // The bytes kept now.
    [[nodiscard]] std::size_t size_bytes() const;

private:
    struct Entry {
        RenderingKey key;
        RenderingBytes bytes;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::list<Entry> recent_;  // most recently used first
    std::unordered_map<RenderingKey, std::list<Entry>::iterator, RenderingKeyHash> by_key_;
    std::size_t size_ = 0;
};

}  // namespace quistal::webshell
