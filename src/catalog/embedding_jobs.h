// Embedding bookkeeping: the work list and job queue of the embedding run, the per-image job
// transitions, the batch writer of finished vectors, and the recovery of jobs that a previous
// process left unfinished.
//
// An embedding job is the `index_jobs` row "embedding:" asset ":" profile ":" version ":"
// modality of type "embedding_" + modality. It goes absent -> "queued" (prepared) -> "running",
// one attempt more (before each image) -> "completed" (with its batch) or "error" (at once).
// Preparing again requeues jobs whose attempts are below the maximum; a job that has used them
// stays where it is, and an "ignored" job is never offered again. The embedding row of an image
// is keyed by its vector store id (asset ":" profile ":" version ":" modality) and is "ready"
// with the vector's particulars or "error" with the failure text; its provider is the profile's
// provider type, which the seeded `model_providers` rows reference.
//
// Every value is bound as a parameter; the only variable part of a statement text is one of the
// four fixed queue orders, chosen by exact match on the strategy name.
//
// Each operation opens its own connection on the catalogue file and closes it before it answers;
// any thread (the embedding run and start-up call them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quistal::db {

// The number of starts after which an embedding job is no longer retried; the embedding run
// passes it to `prepare_embedding_jobs`, and the summary and the error list count and list the
// jobs that have used it.
inline constexpr std::uint64_t kEmbeddingAttemptLimit = 3;

// One image to embed: the asset, one of its current locations and its file name.
struct EmbeddingCandidate {
  std::string asset_id;
  std::string path;
  std::string file_name;

  friend bool operator==(const EmbeddingCandidate&, const EmbeddingCandidate&) = default;
};

// A vector that has reached the vector store.
struct EmbeddingReadyUpdate {
  std::string asset_id;
  std::string vector_store_id;
  std::string provider_id;
  std::string model_profile_id;
  std::string model_name;
  std::string model_version;
  std::string modality;
  std::string runtime_provider;
  std::size_t embedding_dim = 0;
};

// The queue order of a priority strategy, one of four fixed clauses chosen by exact match
// ("Recent projects first", "Balanced", "Small files first", "Materials first"); any other text,
// letter case included, gets the order of "Recent projects first". The clauses name the asset as
// `a` and its job as `j`.
[[nodiscard]] std::string_view embedding_queue_order(std::string_view priority_strategy);

// Listed assets without a "ready" embedding row for the profile, version and modality, one entry
// per distinct (asset, path, file name), most recently seen first, at most `limit` (absent or
// beyond the signed 64-bit range: 5000; then 1..5000). Jobs and attempts play no part: the run
// learns from it whether images still wait.
[[nodiscard]] std::expected<std::vector<EmbeddingCandidate>, std::string>
load_embedding_candidates(const std::string& sqlite_path, std::string_view profile_id,
                          std::string_view model_version, std::string_view modality,
                          std::optional<std::uint64_t> limit);

// Selects the images to embed in the strategy's order and queues their jobs in one transaction:
// listed assets without a ready embedding whose job is absent, or neither "ignored" nor of an
// unknown status, with fewer than `max_attempts` attempts (raised to 1 when smaller); at most
// `limit` (as for `load_embedding_candidates`). Each image is taken once, at one of its current
// locations, so that an image at several locations spends one attempt per run. The i-th of n
// jobs gets priority n - i; a running job stays running, any other becomes "queued", and each
// loses its error and finish time while keeping its attempts. Answers the images in queue order.
[[nodiscard]] std::expected<std::vector<EmbeddingCandidate>, std::string> prepare_embedding_jobs(
    const std::string& sqlite_path, std::string_view profile_id, std::string_view model_version,
    std::string_view modality, std::string_view priority_strategy,
    std::optional<std::uint64_t> limit, std::uint64_t max_attempts);

// Before an image: its job becomes "running" and counts one more attempt (a job that does not
// exist yet is created with one attempt); the first start time is kept, error and finish time
// are cleared.
[[nodiscard]] std::expected<void, std::string> mark_embedding_job_running(
    const std::string& sqlite_path, std::string_view asset_id, std::string_view profile_id,
    std::string_view model_version, std::string_view modality);

// After a failed image: the embedding row becomes an "error" row with the text (a new row has
// no vector store id and dimension 0; an existing one, even a ready one, keeps its particulars).
// `provider_id` is the profile's provider type.
[[nodiscard]] std::expected<void, std::string> mark_embedding_error(
    const std::string& sqlite_path, std::string_view asset_id, std::string_view provider_id,
    std::string_view profile_id, std::string_view model_name, std::string_view model_version,
    std::string_view modality, std::string_view error);

// After a failed image: the existing job becomes "error" with the text and a finish time. A job
// that does not exist is not created.
[[nodiscard]] std::expected<void, std::string> mark_embedding_job_error(
    const std::string& sqlite_path, std::string_view asset_id, std::string_view profile_id,
    std::string_view model_version, std::string_view modality, std::string_view error);

// Of these assets, the ones that are listed now (a current location in an active library, and
// not deleted, missing or removed): the images whose vectors a run may still store.
[[nodiscard]] std::expected<std::set<std::string>, std::string> listed_asset_ids(
    const std::string& sqlite_path, const std::vector<std::string>& asset_ids);

// After a batch of vectors reached the store, in one transaction: every embedding row first
// becomes "ready" with its particulars (a dimension beyond the signed 64-bit range is stored as
// its largest value), then every existing job of the batch becomes "completed". A missing job is
// not an error; any failure rolls the whole batch back.
//
// An update whose asset is no longer listed when the transaction writes it (its library was
// removed while the run embedded it) is left out: no ready row, its job untouched. Answers the
// asset ids left out, in batch order, so that the caller can take their vectors out of the store
// again. The check and the write share the transaction, so a removal commits either before the
// check (the update is left out) or after the write (the removal deletes the row).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> mark_embedding_successes(
    const std::string& sqlite_path, const std::vector<EmbeddingReadyUpdate>& updates);

// At start-up: embedding jobs left "running", "paused" or "cancelling" go back to "queued"
// without start and finish times; their attempts stay. Answers how many jobs changed.
[[nodiscard]] std::expected<std::uint64_t, std::string> recover_interrupted_embedding_jobs(
    const std::string& sqlite_path);

}  // namespace quistal::db
