// The vector store: embedding vectors kept in JSON shard files below one root folder, searched
// by cosine similarity.
//
// One shard file per model profile, model version, modality and embedding dimension, at
// <root>/<profile>/<version>/<modality>-<dimension>.json with each part passed through
// `sanitize_path_segment`. There is no index: a search scores every record of its shards, every
// upsert and removal rewrites a shard whole. Parsed shards stay in memory between calls
// (shard_cache.h) as long as the file is the version they were read from or written as, so a
// search always scores the current vectors, however they got into the file; a shard that does
// not fit the cache's budget is scored while the file is read, as each search did before.
//
// Threads: a `LocalVectorStore` is a small value that any thread may make and use. Every store of
// the same root in this process shares one writer lock, held for the whole of each upsert and
// removal together with the root's lock against writers of other processes (root_lock.h), so
// concurrent writers never lose each other's records; shard files are replaced by
// rename and cached shards are immutable, so a search (which takes no lock) always sees one
// whole version of a shard.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "embedding/vector_record.h"
#include "embedding/shard_file_io.h"
#include "embedding/shard_cache.h"
#include "embedding/shard_format.h"
#include "embedding/shard_scoring.h"

namespace quistal::vector_store {

// The identity of one shard. Ordered by its fields in this order, texts by their UTF-8 bytes.
struct ShardKey {
    std::string modelProfileId;
    std::string modelVersion;
    std::string modality;
    std::uint64_t embeddingDim = 0;

    friend auto operator<=>(const ShardKey&, const ShardKey&) = default;
};

// One search result; the score is the cosine similarity.
struct VectorHit {
    std::string assetId;
    std::string vectorStoreId;
    float score = 0.0F;

    friend bool operator==(const VectorHit&, const VectorHit&) = default;
};

// One query: at most `limit` hits of one profile and modality, of one model version when given.
struct VectorSearchRequest {
    std::string modelProfileId;
    std::string modality;
    std::vector<float> queryVector;
    std::optional<std::string> modelVersion;
    std::uint64_t limit = 0;
};

// The most hits a search answers, whatever limit it is given.
inline constexpr std::uint64_t kMaxSearchHits = 1000;

class LocalVectorStore {
public:
    // A store that keeps parsed shards in the process-wide cache.
    explicit LocalVectorStore(std::filesystem::path root);
    // A store that keeps parsed shards in `cache` (tests give a small one to see its bound).
    LocalVectorStore(std::filesystem::path root, std::shared_ptr<ShardCache> cache);

    [[nodiscard]] const std::filesystem::path& root() const { return root_; }

    // <root>/<profile>/<version>/<modality>-<dimension>.json; touches nothing.
    [[nodiscard]] std::filesystem::path shard_path(const ShardKey& key) const;

    // Validates every record first (nothing is written when one fails), then adds or replaces
    // them shard by shard in key order: a record replaces, in its place, the first stored record
    // with the same asset id, profile id, model version and modality, and is appended otherwise.
    // Answers the number of records given. A failure while writing a later shard leaves the
    // shards handled before it written.
    [[nodiscard]] std::expected<std::uint64_t, std::string> upsert_records(
        const std::vector<VectorRecord>& records) const;

    // Best hits first: higher score, then asset id ascending by bytes, then collection order;
    // at most the request's limit clamped to 1..1000. Missing folders and files give no hits.
    [[nodiscard]] std::expected<std::vector<VectorHit>, std::string> search(const VectorSearchRequest& request) const;
    // The same over the records of the assets that `admits` lets in: the others are not scored,
    // so they never take a place among the best; the ranking of those admitted, their scores and
    // the failures are those of the search above.
    [[nodiscard]] std::expected<std::vector<VectorHit>, std::string> search(const VectorSearchRequest& request,
                                                                            const AssetAdmission& admits) const;

    // Drops every record of these assets from every shard file under the root; a shard left
    // without records is deleted (its folders stay). Stops at the first failing file, keeping
    // the changes made before it.
    [[nodiscard]] std::expected<void, std::string> remove_asset_ids(const std::vector<std::string>& asset_ids) const;

    // Takes back records written by `upsert_records`: drops, from the shard of each record's key,
    // the stored record with the same asset id, profile id, model version and modality (the one
    // that record replaced or added); vectors of the same asset under other keys stay. A shard
    // left without records is deleted. Stops at the first failing file, keeping the changes made
    // before it.
    [[nodiscard]] std::expected<void, std::string> remove_records(const std::vector<VectorRecord>& records) const;

private:
    std::filesystem::path root_;
    std::shared_ptr<std::mutex> writer_lock_;
    std::shared_ptr<ShardCache> cache_;
};

// Appends one hit per record that can be scored against the query, in record order: the record's
// dimension and length equal the query's, neither vector is all zeros, and the score is finite.
// Sums run in 32-bit floats from the first element to the last.
void collect_hits(const std::vector<VectorRecord>& records, const std::vector<float>& query,
                  std::vector<VectorHit>& hits);

}  // namespace quistal::vector_store
