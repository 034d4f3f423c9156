// The embedding run: computes the image vectors that the catalogue still lacks for one model
// profile and stores them, so that searches can find those images.
//
// A run takes its work list from the catalogue, takes one runner for the whole run from the
// process-wide runner cache (runner_cache.h), embeds one image at a time (while it writes for one
// image, the next is encoded and the one after decoded on two helper threads), and writes finished vectors in batches of 32: first to the vector store, then
// to the catalogue in one transaction, so that a "ready" catalogue row never lacks its vector.
// The work list is fixed at the start; images whose library is removed meanwhile are embedded
// but never written, whichever side of the removal their batch falls on.
// A failed image is recorded on its embedding row and its job (later runs retry it until the job
// has used its attempts) and never stops the run. Progress is reported after every image and
// once more after the final write; its completed count includes only written results.
//
// Threads: `index_missing_image_embeddings_with_control` runs on the caller's thread (the
// embedding thread the command layer starts), calling the progress callback on that thread
// while it holds no lock; only the decoding and encoding of the next two images run on two
// helper threads, joined before it returns. Before each image it passes the run control's
// checkpoint, where it waits while the run is paused (the two images already under way finish
// meanwhile, unwritten) and stops when the run is cancelled or another run has begun.
// It never finishes its own control entry; its caller does that after it returns.
// Ownership: every argument is borrowed for the call; the batch and the runner live in the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/embedding_jobs.h"
#include "domain/library_records.h"
#include "domain/model_records.h"
#include "domain/run_controls.h"
#include "embedding/vector_record.h"
#include "embedding/vector_store.h"

namespace quistal::embedding_indexer {

// Successes are written once this many have gathered, so that each shard file and the catalogue
// are rewritten once per batch rather than once per image.
inline constexpr std::size_t kSuccessBatchSize = 32;

// The only modality a run embeds.
inline constexpr std::string_view kImageModality = "image";

// End statuses of a run besides the runtime's own (model_runner.h), with which a run ends when
// it has no profile ("not_configured") or its runner is not ready.
inline constexpr std::string_view kStatusCompleted = "completed";
inline constexpr std::string_view kStatusCompletedWithErrors = "completed_with_errors";
inline constexpr std::string_view kStatusCancelled = "cancelled";
inline constexpr std::string_view kStatusRetryExhausted = "retry_exhausted";

inline constexpr std::string_view kReasonRetryExhausted =
    "Embedding retry limit has been reached for pending candidates.";
inline constexpr std::string_view kReasonCancelled = "Embedding job was cancelled.";

// Called with (attempted, completed, failed, skipped): jobs taken so far, successes written to
// both the store and the catalogue, failures recorded, and jobs not yet taken.
using ProgressCallback = std::function<void(std::uint64_t attempted, std::uint64_t completed,
                                            std::uint64_t failed, std::uint64_t skipped)>;

// One embedded image waiting for the next write: the vector for the store and the catalogue's
// description of the same vector.
struct PendingEmbeddingSuccess {
    vector_store::VectorRecord record;
    db::EmbeddingReadyUpdate update;
};

// Writes a batch: an empty one answers 0 and touches nothing; otherwise the vectors go to the
// store in batch order, then the catalogue marks them ready and completes their jobs in one
// transaction. Images that are no longer listed (their library was removed during the run) are
// not written: those found so before the store write are skipped, and those the catalogue's
// transaction finds so have their vectors taken out of the store again. On success the batch is
// emptied and the number written to both answered; on a failure the batch is left as it was and
// the failing step's text answered (after a catalogue failure the vectors are already in the
// store, which a later run's vector for the same image replaces).
[[nodiscard]] std::expected<std::uint64_t, std::string> flush_success_batch(
    const std::string& sqlite_path, const vector_store::LocalVectorStore& store,
    std::vector<PendingEmbeddingSuccess>& batch);

// One run over the images of `selected_profile_id` (or, when no profile has that id, the first
// profile of `profiles`) that lack a ready vector, at most `limit` of them (none: the catalogue's
// default of 5000), in the order of `priority_strategy`, with provider `runtime_provider_id`
// and the model files under `models_dir`; vectors go to the store at `vector_store_dir`.
// `control` and `run_id` are the run control and the id its `begin_run` gave this run.
//
// Answers the run's summary ("not_configured", the runtime's status when the runner is not
// ready, "retry_exhausted", "cancelled", "completed" or "completed_with_errors"), or the text of
// the first failing step (loading candidates, preparing jobs, marking a job running, recording a
// failed image, writing a batch). After such a failure the batches written before stay written,
// the successes still held are dropped, and no further progress is reported.
[[nodiscard]] std::expected<models::EmbeddingIndexRunSummary, std::string>
index_missing_image_embeddings_with_control(
    const std::string& sqlite_path, const std::vector<models::ModelProfile>& profiles,
    const std::string& selected_profile_id, const std::string& runtime_provider_id,
    const std::string& models_dir, const std::string& vector_store_dir,
    std::string_view priority_strategy, std::optional<std::uint64_t> limit,
    const ProgressCallback& on_progress, const indexing::EmbeddingControl& control,
    std::uint64_t run_id);

}  // namespace quistal::embedding_indexer
