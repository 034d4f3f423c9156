// Cosine scoring of shard records against a query, and the choice of the best hits.
//
// Every score is the one a plain loop gives: the dot product and the sums of squares run in
// 32-bit floats from the first element to the last. That order is part of the answer (a
// reordered float sum rounds differently, and the ranking compares scores exactly), so a
// record's dot product is never split across vector lanes or threads. The speed comes from
// across records instead: a shard held in memory is scored by several threads over ranges of
// records, four records at a time on each so their independent sums overlap in the processor.
// That caps one record at one multiply-add per cycle of latency-bound work, shared across the
// four in flight; 50,000 x 768 takes a few milliseconds on 8 cores.
//
// Threads: the functions start their own worker threads and join them before returning.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/packed_shard.h"

namespace quistal::vector_store {

// A scored record, pointing at texts that the caller keeps alive. `order` is the record's place
// in the whole collection searched, which breaks the last ties.
struct Candidate {
    float score = 0.0F;
    const std::string* assetId = nullptr;
    const std::string* vectorStoreId = nullptr;
    std::uint64_t order = 0;
};

// Answers whether the records of an asset take part in a search. Called from several threads at
// once, so it must only read. An empty one admits every asset.
using AssetAdmission = std::function<bool(std::string_view asset_id)>;

// Sum of squares in 32-bit floats, first element to last.
[[nodiscard]] float sum_of_squares(std::span<const float> vector);

// The cosine similarity of a vector with the query, or nothing when it cannot be scored: its
// dimension or length differs from the query's, it or the query is all zeros, or the score is
// not finite.
[[nodiscard]] std::optional<float> cosine_score(std::span<const float> vector, std::uint64_t dimension,
                                                float vector_squares, std::span<const float> query, float query_norm);

// Appends a candidate for every record of `shard` that `admits` and that can be scored, in record
// order, with orders counting on from `first_order` (records left out still take their order).
// A record left out is not scored at all.
void score_packed_shard(const PackedShard& shard, std::span<const float> query, float query_norm,
                        std::uint64_t first_order, const AssetAdmission& admits, std::vector<Candidate>& candidates);

// Best first (higher score, then asset id ascending by bytes, then lower order), keeping at most
// `limit`.
void keep_best(std::vector<Candidate>& candidates, std::size_t limit);

}  // namespace quistal::vector_store
