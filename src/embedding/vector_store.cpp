#include "embedding/vector_store.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "catalog/ids.h"
#include "embedding/path_segment.h"
#include "embedding/root_lock.h"
#include "embedding/shard_scoring.h"

namespace quistal::vector_store {

namespace {

using model_assets::sanitize_path_segment;

// Empty once Unicode white space is trimmed from both ends.
bool is_blank(std::string_view text) { return db::trim_unicode_whitespace(text).empty(); }

std::expected<void, std::string> validate(const VectorRecord& record) {
    if (is_blank(record.vectorStoreId) || is_blank(record.assetId)) {
        return std::unexpected(std::string("vector record requires ids"));
    }
    if (record.embeddingDim == 0 || record.embeddingDim != record.vector.size()) {
        return std::unexpected("vector dimension mismatch for asset " + record.assetId);
    }
    if (!std::ranges::all_of(record.vector, [](float element) { return std::isfinite(element); })) {
        return std::unexpected("vector contains non-finite values for " + record.assetId);
    }
    return {};
}

ShardKey key_of(const VectorRecord& record) {
    return ShardKey{record.modelProfileId, record.modelVersion, record.modality, record.embeddingDim};
}

std::string shard_file_name(std::string_view modality, std::uint64_t dimension) {
    return sanitize_path_segment(modality) + "-" + std::to_string(dimension) + ".json";
}

// The records of one shard as a writer starts from: a copy of the version held in memory when
// the file is still that version, else the file parsed.
std::expected<PackedShard, std::string> writable_shard(ShardCache& cache, const std::filesystem::path& path) {
    if (const auto identity = file_identity(path)) {
        if (const auto held = cache.find(path, *identity)) return held->compact_copy();
    }
    PackedShard shard;
    auto read = read_shard_version(path, [&shard](VectorRecord& record) { shard.append(std::move(record)); });
    if (!read) return std::unexpected(std::move(read.error()));
    return shard;
}

// Replaces the file with the shard and holds the shard as the new version's content.
std::expected<void, std::string> replace_shard(ShardCache& cache, const std::filesystem::path& path,
                                               PackedShard shard) {
    auto identity = write_shard(path, shard);
    if (!identity) {
        // The file may or may not have been replaced; the next reader finds out from the file.
        cache.drop(path);
        return std::unexpected(std::move(identity.error()));
    }
    cache.put(path, *identity, std::make_shared<const PackedShard>(std::move(shard)));
    return {};
}

// Drops the records of one shard file for which `drop` answers true; rewrites the file when
// some remain, deletes it when none do, and leaves it untouched when nothing was dropped.
template <typename Drop>
std::expected<void, std::string> drop_records(ShardCache& cache, const std::filesystem::path& path, Drop&& drop) {
    auto shard = writable_shard(cache, path);
    if (!shard) return std::unexpected(std::move(shard.error()));
    const auto dropped = shard->retain([&drop](const PackedRecord& record) { return !drop(record); });
    if (dropped == 0) return {};
    if (shard->records().empty()) {
        cache.drop(path);
        return delete_file(path);
    }
    return replace_shard(cache, path, std::move(*shard));
}

// What one search gathers: candidates pointing into the shards it holds and the hits it read
// from files too large to hold.
struct SearchScratch {
    std::vector<Candidate> candidates;
    std::vector<std::shared_ptr<const PackedShard>> held;
    std::deque<VectorHit> streamed;
    std::uint64_t next_order = 0;
};

// What one look at a shard file came to.
enum class ShardLook { scored, replaced };

// Scores one shard: from memory when the cache holds the file's current version, else while
// reading the file, which it then keeps in memory when it fits the cache's budget. Answers
// `replaced` when the file could not be read and nothing of it was scored because it was
// deleted or replaced since it was looked up.
std::expected<ShardLook, std::string> score_shard_once(ShardCache& cache, const std::filesystem::path& path,
                                                       std::span<const float> query, float query_norm,
                                                       const AssetAdmission& admits, SearchScratch& scratch) {
    const auto identity = file_identity(path);
    if (!identity) return ShardLook::scored;
    if (auto held = cache.find(path, *identity)) {
        score_packed_shard(*held, query, query_norm, scratch.next_order, admits, scratch.candidates);
        scratch.next_order += held->records().size();
        scratch.held.push_back(std::move(held));
        return ShardLook::scored;
    }
    // Read into a packed shard, to be scored on all cores and kept; a shard that outgrows the
    // budget is scored while it is read instead, as a search without the cache would.
    auto packed = std::make_shared<PackedShard>();
    const std::uint64_t first_order = scratch.next_order;
    const auto stream = [&](const VectorRecord& record, float squares) {
        const std::uint64_t order = scratch.next_order++;
        if (admits && !admits(record.assetId)) return;
        const auto score = cosine_score(record.vector, record.embeddingDim, squares, query, query_norm);
        if (!score) return;
        const VectorHit& hit = scratch.streamed.emplace_back(VectorHit{record.assetId, record.vectorStoreId, *score});
        scratch.candidates.push_back(Candidate{*score, &hit.assetId, &hit.vectorStoreId, order});
    };
    auto read = read_shard_version(path, [&](VectorRecord& record) {
        if (!packed) {
            stream(record, sum_of_squares(record.vector));
            return;
        }
        packed->append(std::move(record));
        if (packed->memory_bytes() <= cache.byte_budget()) return;
        for (std::size_t i = 0; i < packed->records().size(); ++i) {
            stream(packed->record(i), packed->records()[i].squares);
        }
        packed.reset();
    });
    if (!read) {
        if (scratch.next_order == first_order && file_identity(path) != identity) return ShardLook::replaced;
        return std::unexpected(std::move(read.error()));
    }
    if (packed) {
        score_packed_shard(*packed, query, query_norm, first_order, admits, scratch.candidates);
        scratch.next_order = first_order + packed->records().size();
        std::shared_ptr<const PackedShard> held = std::move(packed);
        if (*read) cache.put(path, **read, held);
        scratch.held.push_back(std::move(held));
    }
    return ShardLook::scored;
}

// A removal deletes a shard once it took its last record, and the next write may create it
// again: a search that saw the file a moment before looks again, and finds it gone (nothing to
// score) or reads the new one.
std::expected<void, std::string> score_shard(ShardCache& cache, const std::filesystem::path& path,
                                             std::span<const float> query, float query_norm,
                                             const AssetAdmission& admits, SearchScratch& scratch) {
    constexpr int kLooks = 8;
    for (int look = 1;; ++look) {
        auto scored = score_shard_once(cache, path, query, query_norm, admits, scratch);
        if (!scored) return std::unexpected(std::move(scored.error()));
        if (*scored == ShardLook::scored) return {};
        if (look == kLooks) return std::unexpected("shard " + path.string() + " kept changing while it was read");
    }
}

}  // namespace

void collect_hits(const std::vector<VectorRecord>& records, const std::vector<float>& query,
                  std::vector<VectorHit>& hits) {
    // The query's sum of squares is the same sequence of float operations for every record.
    const float query_squares = sum_of_squares(query);
    if (query_squares == 0.0F) return;
    const float query_norm = std::sqrt(query_squares);
    for (const VectorRecord& record : records) {
        if (const auto score = cosine_score(record.vector, record.embeddingDim, sum_of_squares(record.vector), query,
                                            query_norm)) {
            hits.push_back(VectorHit{record.assetId, record.vectorStoreId, *score});
        }
    }
}

LocalVectorStore::LocalVectorStore(std::filesystem::path root)
    : LocalVectorStore(std::move(root), ShardCache::process_wide()) {}

LocalVectorStore::LocalVectorStore(std::filesystem::path root, std::shared_ptr<ShardCache> cache)
    : root_(std::move(root)), writer_lock_(root_writer_lock(root_)), cache_(std::move(cache)) {}

std::filesystem::path LocalVectorStore::shard_path(const ShardKey& key) const {
    return root_ / sanitize_path_segment(key.modelProfileId) / sanitize_path_segment(key.modelVersion) /
           shard_file_name(key.modality, key.embeddingDim);
}

std::expected<std::uint64_t, std::string> LocalVectorStore::upsert_records(
    const std::vector<VectorRecord>& records) const {
    std::map<ShardKey, std::vector<const VectorRecord*>> groups;
    for (const VectorRecord& record : records) {
        if (auto valid = validate(record); !valid) return std::unexpected(std::move(valid.error()));
        groups[key_of(record)].push_back(&record);
    }
    if (groups.empty()) return 0;

    const std::lock_guard guard(*writer_lock_);
    const auto cross_process_turn = lock_root_across_processes(root_);
    if (!cross_process_turn) return std::unexpected(cross_process_turn.error());
    for (const auto& [key, group] : groups) {
        const std::filesystem::path path = shard_path(key);
        auto shard = writable_shard(*cache_, path);
        if (!shard) return std::unexpected(std::move(shard.error()));
        for (const VectorRecord* incoming : group) shard->upsert(*incoming);
        if (auto replaced = replace_shard(*cache_, path, std::move(*shard)); !replaced) {
            return std::unexpected(std::move(replaced.error()));
        }
    }
    return records.size();
}

std::expected<std::vector<VectorHit>, std::string> LocalVectorStore::search(const VectorSearchRequest& request) const {
    return search(request, AssetAdmission());
}

std::expected<std::vector<VectorHit>, std::string> LocalVectorStore::search(const VectorSearchRequest& request,
                                                                            const AssetAdmission& admits) const {
    std::vector<VectorHit> hits;
    const std::vector<float>& query = request.queryVector;
    if (query.empty()) return hits;
    if (!std::ranges::all_of(query, [](float element) { return std::isfinite(element); })) {
        return std::unexpected(std::string("query vector contains non-finite values"));
    }
    const std::filesystem::path profile_folder = root_ / sanitize_path_segment(request.modelProfileId);
    if (!has_status(profile_folder)) return hits;
    // An all-zero query scores nothing, but the shards are still read so that a broken one
    // fails the search as it would otherwise.
    const float query_squares = sum_of_squares(query);
    const float query_norm = std::sqrt(query_squares);

    SearchScratch scratch;
    if (request.modelVersion) {
        const ShardKey key{request.modelProfileId, *request.modelVersion, request.modality, query.size()};
        if (auto scored = score_shard(*cache_, shard_path(key), query, query_norm, admits, scratch); !scored) {
            return std::unexpected(std::move(scored.error()));
        }
    } else {
        auto version_folders = list_subfolders(profile_folder);
        if (!version_folders) return std::unexpected(std::move(version_folders.error()));
        const std::string file_name = shard_file_name(request.modality, query.size());
        for (const std::filesystem::path& folder : *version_folders) {
            if (auto scored = score_shard(*cache_, folder / file_name, query, query_norm, admits, scratch);
                !scored) {
                return std::unexpected(std::move(scored.error()));
            }
        }
    }

    const std::uint64_t limit = std::clamp<std::uint64_t>(request.limit, 1, kMaxSearchHits);
    keep_best(scratch.candidates, static_cast<std::size_t>(limit));
    hits.reserve(scratch.candidates.size());
    for (const Candidate& candidate : scratch.candidates) {
        hits.push_back(VectorHit{*candidate.assetId, *candidate.vectorStoreId, candidate.score});
    }
    return hits;
}

std::expected<void, std::string> LocalVectorStore::remove_asset_ids(const std::vector<std::string>& asset_ids) const {
    if (asset_ids.empty()) return {};
    const std::lock_guard guard(*writer_lock_);
    if (!has_status(root_)) return {};
    const auto cross_process_turn = lock_root_across_processes(root_);
    if (!cross_process_turn) return std::unexpected(cross_process_turn.error());
    const std::unordered_set<std::string_view> doomed(asset_ids.begin(), asset_ids.end());

    auto paths = collect_shard_paths(root_);
    if (!paths) return std::unexpected(std::move(paths.error()));
    for (const std::filesystem::path& path : *paths) {
        if (auto dropped = drop_records(*cache_, path,
                                        [&doomed](const PackedRecord& record) { return doomed.contains(record.assetId); });
            !dropped) {
            return dropped;
        }
    }
    return {};
}

std::expected<void, std::string> LocalVectorStore::remove_records(const std::vector<VectorRecord>& records) const {
    std::map<ShardKey, std::vector<const VectorRecord*>> groups;
    for (const VectorRecord& record : records) groups[key_of(record)].push_back(&record);
    if (groups.empty()) return {};

    const std::lock_guard guard(*writer_lock_);
    if (!has_status(root_)) return {};
    const auto cross_process_turn = lock_root_across_processes(root_);
    if (!cross_process_turn) return std::unexpected(cross_process_turn.error());
    for (const auto& [key, group] : groups) {
        const std::filesystem::path path = shard_path(key);
        if (!has_status(path)) continue;
        const auto written_by_group = [&group](const PackedRecord& stored) {
            return std::ranges::any_of(group, [&stored](const VectorRecord* record) {
                return stored.assetId == record->assetId && stored.modelProfileId == record->modelProfileId &&
                       stored.modelVersion == record->modelVersion && stored.modality == record->modality;
            });
        };
        if (auto dropped = drop_records(*cache_, path, written_by_group); !dropped) return dropped;
    }
    return {};
}

}  // namespace quistal::vector_store
