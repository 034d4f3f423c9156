/*
 * Computes cosine scores for records and picks the best of them. score_packed_shard lets threads
 * fill one score array, each over its own range of records, then turns it into candidates in
 * record order; keep_best trims and sorts these. Records go through either a four-at-a-time loop
 * or cosine_score, and both must keep the same arithmetic, or a record's score would depend on its
 * neighbours.
 */
#include "embedding/shard_scoring.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace quistal::vector_store {

namespace {

// Fewer records than this per thread cost more to hand out than to score.
constexpr std::size_t kRecordsPerThread = 4096;

// NaN cannot be mistaken for a real score, since results that are not finite are turned into it as
// well.
constexpr float kUnscored = std::numeric_limits<float>::quiet_NaN();

// Must stay the same expression as in cosine_score. With dot 6, squares 9 and query norm 4 it
// gives 6 / (4 * 3) = 0.5. The caller has already ruled out a zero query norm.
float finish(float dot, const PackedRecord& record, float query_norm) {
    if (record.squares == 0.0F) return kUnscored;
    const float score = dot / (query_norm * std::sqrt(record.squares));
    return std::isfinite(score) ? score : kUnscored;
}

// Both the stated dimension and the stored length must match, because the inner loop reads n
// elements through bare pointers.
bool scorable(const PackedRecord& record, std::size_t n) { return record.embeddingDim == n && record.length == n; }

float score_one(const PackedShard& shard, const PackedRecord& record, std::span<const float> query, float query_norm) {
    return cosine_score(shard.vector(record), record.embeddingDim, record.squares, query, query_norm).value_or(kUnscored);
}

// Scores the `count` records at `index_of(0)`, `index_of(1)`, ... into `scores`, at each record's
// own index; NaN marks one that cannot be scored.
template <typename IndexOf>
void score_records(const PackedShard& shard, std::span<const float> query, float query_norm, std::size_t count,
                   IndexOf index_of, float* scores) {
    const std::vector<PackedRecord>& records = shard.records();
    const std::size_t n = query.size();
    const float* q = query.data();
    std::size_t k = 0;
    // Four records at a time: four independent sequential sums keep the processor busy while
    // each one waits for its previous addition.
    for (; k + 4 <= count; k += 4) {
        const std::size_t i0 = index_of(k);
        const std::size_t i1 = index_of(k + 1);
        const std::size_t i2 = index_of(k + 2);
        const std::size_t i3 = index_of(k + 3);
        const PackedRecord& r0 = records[i0];
        const PackedRecord& r1 = records[i1];
        const PackedRecord& r2 = records[i2];
        const PackedRecord& r3 = records[i3];
        // One unfit record sends its whole group through score_one. The other three get the same
        // scores as before, only more slowly.
        if (!scorable(r0, n) || !scorable(r1, n) || !scorable(r2, n) || !scorable(r3, n)) {
            for (const std::size_t i : {i0, i1, i2, i3}) scores[i] = score_one(shard, records[i], query, query_norm);
            continue;
        }
        const float* v0 = shard.vector(r0).data();
        const float* v1 = shard.vector(r1).data();
        const float* v2 = shard.vector(r2).data();
        const float* v3 = shard.vector(r3).data();
        float d0 = 0.0F;
        float d1 = 0.0F;
        float d2 = 0.0F;
        float d3 = 0.0F;
        for (std::size_t i = 0; i < n; ++i) {
            d0 += q[i] * v0[i];
            d1 += q[i] * v1[i];
            d2 += q[i] * v2[i];
            d3 += q[i] * v3[i];
        }
        scores[i0] = finish(d0, r0, query_norm);
        scores[i1] = finish(d1, r1, query_norm);
        scores[i2] = finish(d2, r2, query_norm);
        scores[i3] = finish(d3, r3, query_norm);
    }
    for (; k < count; ++k) {
        const std::size_t i = index_of(k);
        scores[i] = score_one(shard, records[i], query, query_norm);
    }
}

// Scores the admitted records of [first, last) into `scores`; the others keep their NaN.
void score_range(const PackedShard& shard, std::span<const float> query, float query_norm, std::size_t first,
                 std::size_t last, const AssetAdmission& admits, float* scores) {
    // Without a filter the indexes are simply first + k, so no list is built.
    if (!admits) {
        score_records(shard, query, query_norm, last - first, [first](std::size_t k) { return first + k; }, scores);
        return;
    }
    const std::vector<PackedRecord>& records = shard.records();
    // Collecting the admitted indexes first keeps the groups of four full, however scattered the
    // admitted records are.
    std::vector<std::size_t> admitted;
    admitted.reserve(last - first);
    for (std::size_t r = first; r < last; ++r) {
        if (admits(records[r].assetId)) admitted.push_back(r);
    }
    score_records(shard, query, query_norm, admitted.size(), [&admitted](std::size_t k) { return admitted[k]; },
                  scores);
}

}  // namespace

// An empty or all-zero vector gives 0, which the scoring functions treat as unscorable.
float sum_of_squares(std::span<const float> vector) {
    float sum = 0.0F;
    for (const float element : vector) sum += element * element;
    return sum;
}

// vector_squares must be the sum of squares of this same vector; it is not recomputed here. The
// lengths are compared before the loop, which indexes both spans up to n.
std::optional<float> cosine_score(std::span<const float> vector, std::uint64_t dimension, float vector_squares,
                                  std::span<const float> query, float query_norm) {
    const std::size_t n = query.size();
    if (query_norm == 0.0F || dimension != n || vector.size() != n) return std::nullopt;
    float dot = 0.0F;
    for (std::size_t i = 0; i < n; ++i) dot += query[i] * vector[i];
    if (vector_squares == 0.0F) return std::nullopt;
    const float score = dot / (query_norm * std::sqrt(vector_squares));
    if (!std::isfinite(score)) return std::nullopt;
    return score;
}

void score_packed_shard(const PackedShard& shard, std::span<const float> query, float query_norm,
                        std::uint64_t first_order, const AssetAdmission& admits, std::vector<Candidate>& candidates) {
    const std::vector<PackedRecord>& records = shard.records();
    if (records.empty() || query_norm == 0.0F) return;
    std::vector<float> scores(records.size(), kUnscored);
    const std::size_t hardware = std::max(1U, std::thread::hardware_concurrency());
    // 10,000 records give 10,000 / 4096 = 2 threads if the hardware has them; fewer than 8,192
    // stay on the calling thread. hardware_concurrency may answer 0, so it is raised to 1 to keep
    // the clamp's bounds in order.
    const std::size_t threads = std::clamp<std::size_t>(records.size() / kRecordsPerThread, 1, hardware);
    if (threads == 1) {
        score_range(shard, query, query_norm, 0, records.size(), admits, scores.data());
    } else {
        std::vector<std::jthread> workers;
        workers.reserve(threads - 1);
        // Rounded up so that the ranges cover every record: 12,290 over 3 threads gives 4,097,
        // 4,097 and 4,096.
        const std::size_t per_thread = (records.size() + threads - 1) / threads;
        for (std::size_t t = 1; t < threads; ++t) {
            const std::size_t first = std::min(records.size(), t * per_thread);
            const std::size_t last = std::min(records.size(), first + per_thread);
            // The bounds are captured by value because they change with each turn of the loop. No
            // lock is needed, as the ranges do not overlap, and the jthreads join at the end of
            // this block, before the scores are read.
            workers.emplace_back(
                [&, first, last] { score_range(shard, query, query_norm, first, last, admits, scores.data()); });
        }
        score_range(shard, query, query_norm, 0, std::min(records.size(), per_thread), admits, scores.data());
    }
    for (std::size_t r = 0; r < records.size(); ++r) {
        if (std::isnan(scores[r])) continue;
        // The candidate points into the shard's records, so the shard must stay alive and
        // unchanged while candidates are used. With first_order 100, record 3 gets order 103 even
        // if record 2 was left out.
        candidates.push_back(Candidate{scores[r], &records[r].assetId, &records[r].vectorStoreId, first_order + r});
    }
}

void keep_best(std::vector<Candidate>& candidates, std::size_t limit) {
    const auto before = [](const Candidate& left, const Candidate& right) {
        if (left.score != right.score) return left.score > right.score;
        if (*left.assetId != *right.assetId) return *left.assetId < *right.assetId;
        return left.order < right.order;
    };
    // Partitioning first means only the kept part is sorted: with 50,000 candidates and a limit of
    // 10, just 10. The size test also keeps the nth position inside the vector.
    if (candidates.size() > limit) {
        std::ranges::nth_element(candidates, candidates.begin() + static_cast<std::ptrdiff_t>(limit), before);
        candidates.resize(limit);
    }
    std::ranges::sort(candidates, before);
}

}  // namespace quistal::vector_store
