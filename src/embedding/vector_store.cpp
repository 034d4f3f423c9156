#include "embedding/vector_store.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "catalog/ids.h"
#include "embedding/path_segment.h"
#include "embedding/root_lock.h"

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

bool same_slot(const VectorRecord& stored, const VectorRecord& incoming) {
    return stored.assetId == incoming.assetId && stored.modelProfileId == incoming.modelProfileId &&
           stored.modelVersion == incoming.modelVersion && stored.modality == incoming.modality;
}

std::string shard_file_name(std::string_view modality, std::uint64_t dimension) {
    return sanitize_path_segment(modality) + "-" + std::to_string(dimension) + ".json";
}

// Sum of squares in 32-bit floats, first element to last.
float sum_of_squares(const std::vector<float>& vector) {
    float sum = 0.0F;
    for (const float element : vector) sum += element * element;
    return sum;
}

// The cosine similarity of one record with the query, or nothing when the record cannot be
// scored: another dimension or length, an all-zero vector, or a score that is not finite. Both
// sums run in 32-bit floats from the first element to the last.
std::optional<float> score_record(const VectorRecord& record, const std::vector<float>& query, float query_norm) {
    const std::size_t n = query.size();
    if (query_norm == 0.0F || record.embeddingDim != n || record.vector.size() != n) return std::nullopt;
    const float* values = record.vector.data();
    float dot = 0.0F;
    float squares = 0.0F;
    for (std::size_t i = 0; i < n; ++i) {
        dot += query[i] * values[i];
        squares += values[i] * values[i];
    }
    if (squares == 0.0F) return std::nullopt;
    const float score = dot / (query_norm * std::sqrt(squares));
    if (!std::isfinite(score)) return std::nullopt;
    return score;
}

// Scores the records of one shard as they are read, without holding the shard.
std::expected<void, std::string> score_shard(const std::filesystem::path& path, const std::vector<float>& query,
                                             float query_norm, std::vector<VectorHit>& hits) {
    return read_shard_records(path, [&](const VectorRecord& record) {
        if (const auto score = score_record(record, query, query_norm)) {
            hits.push_back(VectorHit{record.assetId, record.vectorStoreId, *score});
        }
    });
}

bool ranks_before(const VectorHit& left, const VectorHit& right) {
    if (left.score != right.score) return left.score > right.score;
    return left.assetId < right.assetId;  // std::string compares bytes as unsigned, i.e. UTF-8 order
}

}  // namespace

void collect_hits(const std::vector<VectorRecord>& records, const std::vector<float>& query,
                  std::vector<VectorHit>& hits) {
    // The query's sum of squares is the same sequence of float operations for every record.
    const float query_squares = sum_of_squares(query);
    if (query_squares == 0.0F) return;
    const float query_norm = std::sqrt(query_squares);
    for (const VectorRecord& record : records) {
        if (const auto score = score_record(record, query, query_norm)) {
            hits.push_back(VectorHit{record.assetId, record.vectorStoreId, *score});
        }
    }
}

LocalVectorStore::LocalVectorStore(std::filesystem::path root)
    : root_(std::move(root)), writer_lock_(root_writer_lock(root_)) {}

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
    for (const auto& [key, group] : groups) {
        const std::filesystem::path path = shard_path(key);
        auto shard = load_shard(path);
        if (!shard) return std::unexpected(std::move(shard.error()));
        std::vector<VectorRecord>& stored = shard->records;
        for (const VectorRecord* incoming : group) {
            const auto slot = std::ranges::find_if(
                stored, [incoming](const VectorRecord& candidate) { return same_slot(candidate, *incoming); });
            if (slot != stored.end()) {
                *slot = *incoming;
            } else {
                stored.push_back(*incoming);
            }
        }
        if (auto written = write_shard(path, *shard); !written) return std::unexpected(std::move(written.error()));
    }
    return records.size();
}

std::expected<std::vector<VectorHit>, std::string> LocalVectorStore::search(const VectorSearchRequest& request) const {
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

    if (request.modelVersion) {
        const ShardKey key{request.modelProfileId, *request.modelVersion, request.modality, query.size()};
        if (auto scored = score_shard(shard_path(key), query, query_norm, hits); !scored) {
            return std::unexpected(std::move(scored.error()));
        }
    } else {
        auto version_folders = list_subfolders(profile_folder);
        if (!version_folders) return std::unexpected(std::move(version_folders.error()));
        const std::string file_name = shard_file_name(request.modality, query.size());
        for (const std::filesystem::path& folder : *version_folders) {
            if (auto scored = score_shard(folder / file_name, query, query_norm, hits); !scored) {
                return std::unexpected(std::move(scored.error()));
            }
        }
    }

    std::ranges::stable_sort(hits, ranks_before);
    const std::uint64_t limit = std::clamp<std::uint64_t>(request.limit, 1, kMaxSearchHits);
    if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
    return hits;
}

std::expected<void, std::string> LocalVectorStore::remove_asset_ids(const std::vector<std::string>& asset_ids) const {
    if (asset_ids.empty()) return {};
    const std::lock_guard guard(*writer_lock_);
    if (!has_status(root_)) return {};
    const std::unordered_set<std::string_view> doomed(asset_ids.begin(), asset_ids.end());

    auto paths = collect_shard_paths(root_);
    if (!paths) return std::unexpected(std::move(paths.error()));
    for (const std::filesystem::path& path : *paths) {
        auto shard = load_shard(path);
        if (!shard) return std::unexpected(std::move(shard.error()));
        const auto dropped = std::erase_if(
            shard->records, [&doomed](const VectorRecord& record) { return doomed.contains(record.assetId); });
        if (dropped == 0) continue;
        auto changed = shard->records.empty() ? delete_file(path) : write_shard(path, *shard);
        if (!changed) return std::unexpected(std::move(changed.error()));
    }
    return {};
}

}  // namespace quistal::vector_store
