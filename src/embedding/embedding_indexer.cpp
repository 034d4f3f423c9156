#include "embedding/embedding_indexer.h"

#include <future>
#include <set>
#include <utility>

#include "catalog/ids.h"
#include "embedding/model_runner.h"
#include "embedding/runner_cache.h"
#include "platform/image/pixel_buffers.h"

namespace quistal::embedding_indexer {
namespace {

// The run's profile: the selected one, else the first of the list (which must not be empty).
const models::ModelProfile& run_profile(const std::vector<models::ModelProfile>& profiles,
                                        const std::string& selected_profile_id) {
    for (const models::ModelProfile& profile : profiles) {
        if (profile.id == selected_profile_id) return profile;
    }
    return profiles.front();
}

models::EmbeddingIndexRunSummary summary(std::uint64_t attempted, std::uint64_t completed,
                                         std::uint64_t failed, std::uint64_t skipped,
                                         std::optional<std::string> profile_id, std::string_view status,
                                         std::optional<std::string> reason) {
    return models::EmbeddingIndexRunSummary{
        .attempted = attempted,
        .completed = completed,
        .failed = failed,
        .skipped = skipped,
        .modelProfileId = std::move(profile_id),
        .status = std::string(status),
        .reason = std::move(reason),
    };
}

PendingEmbeddingSuccess pending_success(const models::ModelProfile& profile, const std::string& asset_id,
                                        const std::string& vector_store_id,
                                        const std::string& runtime_provider_id,
                                        model_runner::EmbeddingOutput output) {
    PendingEmbeddingSuccess pending;
    pending.update = db::EmbeddingReadyUpdate{
        .asset_id = asset_id,
        .vector_store_id = vector_store_id,
        .provider_id = profile.providerType,
        .model_profile_id = profile.id,
        .model_name = profile.modelName,
        .model_version = profile.modelVersion,
        .modality = std::string(kImageModality),
        .runtime_provider = runtime_provider_id,
        .embedding_dim = static_cast<std::size_t>(output.embedding_dim),
    };
    pending.record = vector_store::VectorRecord{
        .vectorStoreId = vector_store_id,
        .assetId = asset_id,
        .modelProfileId = profile.id,
        .modelVersion = profile.modelVersion,
        .modality = std::string(kImageModality),
        .embeddingDim = output.embedding_dim,
        .vector = std::move(output.vector),
    };
    return pending;
}

// Works ahead of the run's catalogue and store writes: while the run writes for job i, one
// thread runs the encoder on job i+1 and another decodes and resizes job i+2. Only computation
// runs ahead: the catalogue, the store and the progress see the jobs one at a time in the order
// of the list, exactly as without it, and results of jobs the run never reaches (cancelled,
// failed) are dropped. So while a run is paused, at most the image being encoded and the one
// being decoded are finished first. Tasks still running when the run ends are waited for by
// the destructor.
class EncodeAhead {
public:
    using Output = std::expected<model_runner::EmbeddingOutput, std::string>;

    EncodeAhead(const model_runner::EmbeddingModelRunner& runner, const std::vector<db::EmbeddingCandidate>& jobs)
        : runner_(runner), jobs_(jobs) {}

    // The encoder's answer for job `index` (the jobs are taken in order), and the next jobs
    // started behind it.
    Output take(std::size_t index) {
        Output output = encoded_.valid() && encoded_index_ == index ? encoded_.get()
                                                                     : runner_.encode_image(jobs_[index].path);
        start(index + 1);
        return output;
    }

private:
    void start(std::size_t index) {
        if (index >= jobs_.size()) return;
        // The decoding thread's preparation when it has one for this job, else the encoding
        // thread prepares it itself.
        std::future<model_runner::PreparedImage> prepared;
        if (prepared_.valid() && prepared_index_ == index) prepared = std::move(prepared_);
        encoded_index_ = index;
        encoded_ = std::async(std::launch::async, [this, index, prepared = std::move(prepared)]() mutable {
            return runner_.encode_prepared_image(prepared.valid() ? prepared.get()
                                                                  : runner_.prepare_image(jobs_[index].path));
        });
        if (index + 1 >= jobs_.size()) return;
        prepared_index_ = index + 1;
        prepared_ = std::async(std::launch::async,
                               [this, next = index + 1] { return runner_.prepare_image(jobs_[next].path); });
    }

    const model_runner::EmbeddingModelRunner& runner_;
    const std::vector<db::EmbeddingCandidate>& jobs_;
    std::future<model_runner::PreparedImage> prepared_;
    std::size_t prepared_index_ = 0;
    std::future<Output> encoded_;
    std::size_t encoded_index_ = 0;
};

}  // namespace

std::expected<std::uint64_t, std::string> flush_success_batch(const std::string& sqlite_path,
                                                               const vector_store::LocalVectorStore& store,
                                                               std::vector<PendingEmbeddingSuccess>& batch) {
    if (batch.empty()) return 0;

    // A library removed while the run embedded its images: those images are no longer listed and
    // their vectors must not reach the store, where they would outlive the removal.
    std::vector<std::string> asset_ids;
    asset_ids.reserve(batch.size());
    for (const PendingEmbeddingSuccess& pending : batch) asset_ids.push_back(pending.update.asset_id);
    auto listed = db::listed_asset_ids(sqlite_path, asset_ids);
    if (!listed) return std::unexpected(std::move(listed.error()));

    std::vector<vector_store::VectorRecord> records;
    std::vector<db::EmbeddingReadyUpdate> updates;
    records.reserve(batch.size());
    updates.reserve(batch.size());
    for (const PendingEmbeddingSuccess& pending : batch) {
        if (!listed->contains(pending.update.asset_id)) continue;
        records.push_back(pending.record);
        updates.push_back(pending.update);
    }
    std::uint64_t written = 0;
    if (!records.empty()) {
        // The store first: a catalogue row marked ready must always find its vector there.
        if (auto stored = store.upsert_records(records); !stored) return std::unexpected(std::move(stored.error()));
        // The catalogue leaves out the images removed since they were found listed above; their
        // vectors are taken back. A removal committing after this write deletes the ready rows
        // itself, and its own vector deletes come after its commit, so they find these vectors.
        auto left_out = db::mark_embedding_successes(sqlite_path, updates);
        if (!left_out) return std::unexpected(std::move(left_out.error()));
        if (!left_out->empty()) {
            const std::set<std::string> removed(left_out->begin(), left_out->end());
            std::erase_if(records, [&removed](const vector_store::VectorRecord& record) {
                return !removed.contains(record.assetId);
            });
            if (auto taken = store.remove_records(records); !taken) return std::unexpected(std::move(taken.error()));
        }
        written = updates.size() - left_out->size();
    }
    batch.clear();
    return written;
}

std::expected<models::EmbeddingIndexRunSummary, std::string> index_missing_image_embeddings_with_control(
    const std::string& sqlite_path, const std::vector<models::ModelProfile>& profiles,
    const std::string& selected_profile_id, const std::string& runtime_provider_id,
    const std::string& models_dir, const std::string& vector_store_dir, std::string_view priority_strategy,
    std::optional<std::uint64_t> limit, const ProgressCallback& on_progress,
    const indexing::EmbeddingControl& control, std::uint64_t run_id) {
    if (profiles.empty()) {
        return summary(0, 0, 0, 0, std::nullopt, model_runner::kStatusNotConfigured,
                       model_runner::kReasonNotConfigured);
    }
    const models::ModelProfile& profile = run_profile(profiles, selected_profile_id);
    const std::string& profile_id = profile.id;
    const std::string& model_version = profile.modelVersion;

    auto candidates = db::load_embedding_candidates(sqlite_path, profile_id, model_version, kImageModality, limit);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    const std::uint64_t candidate_count = candidates->size();

    // Taken once, before the first image, and used for every image of the run; the cache loads
    // it again only when the profile, the provider or a model file changed since it was built.
    model_runner::SharedRunner built =
        model_runner::RunnerCache::process_wide().runner_for(profiles, profile_id, runtime_provider_id, models_dir);
    if (!built.status.available) {
        return summary(0, 0, 0, candidate_count, profile_id, built.status.status, built.status.reason);
    }

    auto jobs = db::prepare_embedding_jobs(sqlite_path, profile_id, model_version, kImageModality, priority_strategy,
                                           limit, db::kEmbeddingAttemptLimit);
    if (!jobs) return std::unexpected(std::move(jobs.error()));
    if (candidate_count > 0 && jobs->empty()) {
        return summary(0, 0, 0, candidate_count, profile_id, kStatusRetryExhausted,
                       std::string(kReasonRetryExhausted));
    }

    const auto report = [&on_progress](std::uint64_t attempted, std::uint64_t completed, std::uint64_t failed,
                                       std::uint64_t skipped) {
        if (on_progress) on_progress(attempted, completed, failed, skipped);
    };
    const vector_store::LocalVectorStore store(vector_store_dir);
    std::vector<PendingEmbeddingSuccess> batch;
    batch.reserve(kSuccessBatchSize);
    const std::uint64_t job_count = jobs->size();
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    // Photo after photo decodes into the buffers of the ones before, for as long as the run lasts.
    const image::PixelBufferKeeping keep_decode_buffers;
    EncodeAhead ahead(*built.runner, *jobs);

    for (std::uint64_t index = 0; index < job_count; ++index) {
        const db::EmbeddingCandidate& job = (*jobs)[index];
        // `index` jobs have been taken so far.
        if (control.wait_if_paused_or_cancelled(run_id)) {
            auto written = flush_success_batch(sqlite_path, store, batch);
            if (!written) return std::unexpected(std::move(written.error()));
            completed += *written;
            if (*written > 0) report(index, completed, failed, job_count - index);
            return summary(index, completed, failed, job_count - index, profile_id, kStatusCancelled,
                           std::string(kReasonCancelled));
        }

        const std::string vector_store_id = db::vector_store_id(job.asset_id, profile_id, model_version, kImageModality);
        if (auto running = db::mark_embedding_job_running(sqlite_path, job.asset_id, profile_id, model_version,
                                                          kImageModality);
            !running) {
            return std::unexpected(std::move(running.error()));
        }

        auto output = ahead.take(index);
        if (output) {
            batch.push_back(pending_success(profile, job.asset_id, vector_store_id, runtime_provider_id,
                                            std::move(*output)));
            if (batch.size() >= kSuccessBatchSize) {
                auto written = flush_success_batch(sqlite_path, store, batch);
                if (!written) return std::unexpected(std::move(written.error()));
                completed += *written;
            }
        } else {
            const std::string& error = output.error();
            if (auto marked = db::mark_embedding_error(sqlite_path, job.asset_id, profile.providerType, profile_id,
                                                       profile.modelName, model_version, kImageModality, error);
                !marked) {
                return std::unexpected(std::move(marked.error()));
            }
            if (auto marked = db::mark_embedding_job_error(sqlite_path, job.asset_id, profile_id, model_version,
                                                           kImageModality, error);
                !marked) {
                return std::unexpected(std::move(marked.error()));
            }
            ++failed;
        }
        report(index + 1, completed, failed, job_count - (index + 1));
    }

    auto written = flush_success_batch(sqlite_path, store, batch);
    if (!written) return std::unexpected(std::move(written.error()));
    completed += *written;
    report(job_count, completed, failed, 0);
    return summary(job_count, completed, failed, 0, profile_id,
                   failed == 0 ? kStatusCompleted : kStatusCompletedWithErrors, std::nullopt);
}

}  // namespace quistal::embedding_indexer
