// The embedding run end to end: a real catalogue, real PNG files, the generated 768-dimension
// encoders under the default profile, the real vector store and run control. The progress
// callback runs on the run's thread, so a test can look at the catalogue and the store at each
// report, or pause, cancel or supersede the run there.
#include "embedding/embedding_indexer.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

#include "../catalog/catalog_fixture.h"
#include "../support/fifo_guard.h"
#include "catalog/ids.h"
#include "domain/model_catalog.h"
#include "embedding/model_runner.h"
#include "model_test_support.h"

namespace quistal::embedding_indexer {
namespace {

namespace fs = std::filesystem;
using db::testing::expect_ok;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

using Report = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

// Profile, version and dimension, together with the kind "image", make up the keys of shards, jobs
// and vectors below. They must agree with the entry in model_profiles(), or the lookups would find
// nothing.
constexpr const char* kProfile = "siglip2_base";
constexpr const char* kVersion = "base-patch16-224";
constexpr std::uint64_t kDim = 768;
constexpr const char* kLibrary = "library-test";

// Gives each test its own catalogue with one library, an empty image folder and a model folder
// that holds the encoders. Tests add images, call run() and compare its summary, the collected
// reports, the catalogue rows and the vector store.
class EmbeddingRun : public db::testing::CatalogTest {
protected:
    void SetUp() override {
        // Comes first because folder_ and status_, used below, belong to the base fixture.
        CatalogTest::SetUp();
        profiles_ = model_catalog::model_profiles();
        embedding_testing::ModelFolder files;
        files.image_encoder = embedding_testing::kRunnerModels / "dim768" / "image_encoder.onnx";
        files.text_encoder = embedding_testing::kRunnerModels / "dim768" / "text_encoder.onnx";
        embedding_testing::lay_out_model_folder(status_.models_dir, kProfile, files);
        images_ = folder_.path() / "images";
        fs::create_directories(images_);
        add_library(kLibrary, "Images", images_.string());
    }

    // Image i (from 1) is the i-th job: the most recently seen comes first.
    static std::string asset(int i) { return "asset-" + std::to_string(1000 + i); }
    fs::path image_path(int i) const { return images_ / ("image-" + std::to_string(i) + ".png"); }

    // Writes the file and registers it as an asset with a location. A corrupt image is catalogued
    // like the others, so it becomes a job and fails only when it is decoded.
    void add_image(int i, bool corrupt = false) {
        const fs::path path = image_path(i);
        if (corrupt) {
            // A PNG signature followed by bytes that are no chunk.
            embedding_testing::write_text(path, std::string("\x89PNG\r\n\x1a\n", 8) + "not a real chunk at all");
        } else {
            std::vector<std::uint8_t> pixels = embedding_testing::pattern_pixels(6, 5, 3);
            // Shifts the pattern by 7 per image, wrapping at 256, so that the files differ: image
            // 1 gets +7, image 2 +14, and image 70 gets +490, which is +234. With equal pixels, a
            // vector stored under the wrong asset would go unnoticed.
            for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<std::uint8_t>(pixels[k] + i * 7);
            embedding_testing::write_png(path, 6, 5, 3, pixels);
        }
        char seen[32];
        // A higher i gives an earlier time, which puts the images in job order: image 1 is seen at
        // 85999 seconds, or 23:53:19, and image 2 at 23:53:18.
        const int seconds = 86'000 - i;
        std::snprintf(seen, sizeof seen, "2024-01-01 %02d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
        add_asset(asset(i), path.filename().string(), "png", seen);
        add_location(asset(i), kLibrary, path.string());
    }

    void add_images(int count) {
        for (int i = 1; i <= count; ++i) add_image(i);
    }

    // Takes a run through the gate from begin to finish, also when indexing returns an error, so
    // that a test can call it several times in a row. Arguments left out fall back to the
    // fixture's own profiles and catalogue. It may be called on another thread; run_id_ and
    // reports_ are then written there without a lock.
    std::expected<models::EmbeddingIndexRunSummary, std::string> run(
        const std::function<void(const Report&)>& on_report = {}, const std::string& selected = kProfile,
        std::optional<std::vector<models::ModelProfile>> profiles = std::nullopt,
        std::optional<std::string> sqlite = std::nullopt) {
        const auto started = control_.begin_run();
        EXPECT_TRUE(started.started);
        // Stored before indexing starts, because a callback may need the id while the run is still
        // going.
        run_id_ = started.run_id;
        reports_.clear();
        auto result = index_missing_image_embeddings_with_control(
            sqlite.value_or(sqlite_path()), profiles.value_or(profiles_), selected, "cpu", status_.models_dir,
            status_.vector_store_dir, "Recent projects first", std::nullopt,
            [&](std::uint64_t a, std::uint64_t c, std::uint64_t f, std::uint64_t s) {
                // The order is attempted, completed, failed, skipped. The report is recorded
                // before on_report is called, so the callback is handed the stored entry.
                reports_.emplace_back(a, c, f, s);
                if (on_report) on_report(reports_.back());
            },
            control_, run_id_);
        control_.finish_run(run_id_);
        return result;
    }

    // Asks the store for the path instead of building it, so that tests which block or inspect the
    // shard file hit the one the run uses.
    fs::path shard_path() const {
        return vector_store::LocalVectorStore(status_.vector_store_dir)
            .shard_path({kProfile, kVersion, "image", kDim});
    }

    // The records in the store's shard of the run's profile (none when it has no file).
    std::size_t stored_vectors() const {
        // Only the number of hits matters, not their order, so any direction will do for the
        // query. The limit of 1000 lies well above the 70 images of the largest test, so the hit
        // count is the record count.
        std::vector<float> query(kDim, 1.0F);
        const auto hits = expect_ok(vector_store::LocalVectorStore(status_.vector_store_dir)
                                        .search({kProfile, "image", query, std::string(kVersion), 1000}));
        return hits.size();
    }

    // The status filter is needed because a failed image gets a row in embeddings too, with status
    // 'error'.
    std::int64_t ready_rows() {
        return integer_of("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'");
    }
    // The job id is derived from asset, profile, version and kind, so a job can be looked up
    // without going through the queue.
    std::optional<std::string> job_status(int i) {
        return text_of("SELECT status FROM index_jobs WHERE id = ?1",
                       {db::embedding_job_id(asset(i), kProfile, kVersion, "image")});
    }
    // An attempt is counted when the job is taken, not when it ends: a job still 'running' already
    // shows 1. Zero therefore proves that a job was not started.
    std::int64_t job_attempts(int i) {
        return integer_of("SELECT attempts FROM index_jobs WHERE id = ?1",
                          {db::embedding_job_id(asset(i), kProfile, kVersion, "image")});
    }

    // In the summaries expected here, completed plus failed equals attempted, and skipped is the
    // rest of the candidates: 40 images cancelled after 10 give 10, 10, 0, 30.
    static models::EmbeddingIndexRunSummary summary(std::uint64_t attempted, std::uint64_t completed,
                                                    std::uint64_t failed, std::uint64_t skipped,
                                                    std::optional<std::string> profile, std::string status,
                                                    std::optional<std::string> reason = std::nullopt) {
        return {attempted, completed, failed, skipped, std::move(profile), std::move(status), std::move(reason)};
    }

    std::vector<models::ModelProfile> profiles_;
    fs::path images_;
    // Shared by the run and the test: callbacks use it on the run's thread, and some tests use it
    // from their own thread at the same time.
    indexing::EmbeddingControl control_;
    std::uint64_t run_id_ = 0;
    // Has no lock, so a test that runs the indexer on another thread must read it only after that
    // run's future has been collected.
    std::vector<Report> reports_;
};

TEST_F(EmbeddingRun, EmptyProfileListIsNotConfiguredAndReadsNothing) {
    // A catalogue path that cannot be opened proves that nothing is read.
    const auto result = run({}, kProfile, std::vector<models::ModelProfile>{}, "/nonexistent/folder/catalog.sqlite3");
    ASSERT_TRUE(result.has_value()) << result.error();
    // Having no profile is a normal outcome and not an error: the call succeeds, and the summary
    // names no profile.
    EXPECT_EQ(*result, summary(0, 0, 0, 0, std::nullopt, "not_configured", "No model profile is configured."));
    EXPECT_TRUE(reports_.empty());
}

// The fallback takes the first entry of the list, so this test relies on kProfile being first in
// model_profiles().
TEST_F(EmbeddingRun, UnknownSelectedProfileRunsTheFirstProfile) {
    add_images(2);
    const auto result = run({}, "no_such_profile");
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(2, 2, 0, 0, std::string(kProfile), "completed"));
    EXPECT_EQ(ready_rows(), 2);
}

TEST_F(EmbeddingRun, RunnerThatIsNotReadyEndsWithTheRuntimeStatusAndTouchesNoJob) {
    fs::remove_all(fs::path(status_.models_dir) / kProfile);
    struct Case {
        int candidates;
    };
    // Both cases use the same catalogue, so the empty one has to come first. The seven candidates
    // of the second case are reported as skipped even though no work was tried.
    for (const Case c : {Case{0}, Case{7}}) {
        SCOPED_TRACE(c.candidates);
        for (int i = 1; i <= c.candidates; ++i) add_image(i);
        const auto result = run();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, summary(0, 0, 0, c.candidates, std::string(kProfile), "model_files_missing",
                                   model_runner::kReasonModelFilesMissing));
        EXPECT_TRUE(reports_.empty());
        // No job row exists at all, so a runner that is not ready ends the run before anything is
        // queued.
        EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs"), 0);
    }
}

TEST_F(EmbeddingRun, CandidatesWithoutAttemptsLeftAreRetryExhausted) {
    add_images(3);
    for (int i = 1; i <= 3; ++i) {
        // Seeds each job under the id the indexer works out for itself, with the three attempts
        // already used. Under another id the seeded row would not count as the image's job.
        exec("INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, status, attempts, error, "
             "created_at, updated_at) VALUES (?1, ?2, 'embedding_image', ?3, 'error', 3, 'broken', "
             "datetime('now'), datetime('now'))",
             {db::embedding_job_id(asset(i), kProfile, kVersion, "image"), asset(i), kProfile});
    }
    const auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(0, 0, 0, 3, std::string(kProfile), "retry_exhausted",
                               "Embedding retry limit has been reached for pending candidates."));
    EXPECT_TRUE(reports_.empty());
    EXPECT_EQ(job_attempts(1), 3);
    EXPECT_EQ(job_status(1), "error");
}

TEST_F(EmbeddingRun, NoCandidateCompletesWithOneZeroReport) {
    const auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(0, 0, 0, 0, std::string(kProfile), "completed"));
    // The closing report is sent even when there is nothing to do, unlike in the retry_exhausted
    // case, which sends none.
    EXPECT_THAT(reports_, ElementsAreArray({Report{0, 0, 0, 0}}));
}

// Seventy gives two full batches and a remainder: 32 + 32 + 6.
TEST_F(EmbeddingRun, SeventyJobsAreWrittenInBatchesOfThirtyTwo) {
    add_images(70);
    std::vector<std::tuple<std::uint64_t, std::int64_t, std::size_t>> written;  // completed, ready rows, vectors
    const auto result = run([&](const Report& report) {
        written.emplace_back(std::get<1>(report), ready_rows(), stored_vectors());
    });
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(70, 70, 0, 0, std::string(kProfile), "completed"));

    std::vector<Report> expected;
    // A full batch is written before the report of its last image: report 31 shows 0 completed,
    // report 32 shows 32, report 63 still 32, and reports 64 to 70 show 64. The last six are
    // written after the loop over the images, which is why one more report follows with 70.
    for (std::uint64_t i = 1; i <= 70; ++i) expected.emplace_back(i, i < 32 ? 0 : i < 64 ? 32 : 64, 0, 70 - i);
    expected.emplace_back(70, 70, 0, 0);
    EXPECT_THAT(reports_, ElementsAreArray(expected));
    // At every report the store and the catalogue hold exactly the written results.
    for (const auto& [completed, rows, vectors] : written) {
        EXPECT_EQ(rows, static_cast<std::int64_t>(completed));
        EXPECT_EQ(vectors, completed);
    }

    // One attempt each shows that no job was taken twice across the three batches.
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs WHERE status = 'completed' AND attempts = 1"), 70);
    // The same string is both the id of the embeddings row and its vector_store_id, which links
    // the row to its record in the store.
    const std::string id = db::vector_store_id(asset(5), kProfile, kVersion, "image");
    EXPECT_EQ(text_of("SELECT provider_id || '|' || model_name || '|' || runtime_provider || '|' || embedding_dim "
                      "|| '|' || vector_store_id FROM embeddings WHERE id = ?1",
                      {id}),
              "local_onnx|google/siglip2-base-patch16-224|cpu|768|" + id);

    // The stored vector is the runner's embedding of that file.
    model_runner::BuiltRunner built = model_runner::build_runner(profiles_, kProfile, "cpu", status_.models_dir);
    ASSERT_TRUE(built.status.available) << built.status.reason;
    const auto embedding = built.runner->encode_image(image_path(5).string());
    ASSERT_TRUE(embedding.has_value()) << embedding.error();
    const auto hits = expect_ok(vector_store::LocalVectorStore(status_.vector_store_dir)
                                    .search({kProfile, "image", embedding->vector, std::string(kVersion), 1}));
    ASSERT_EQ(hits.size(), 1U);
    EXPECT_EQ(hits[0].assetId, asset(5));
    EXPECT_EQ(hits[0].vectorStoreId, id);
    // The query is the embedding of the same file, so the score is 1 apart from float rounding.
    EXPECT_NEAR(hits[0].score, 1.0F, 1e-5F);
}

TEST_F(EmbeddingRun, CorruptImageFailsItsJobAndIsRetriedUntilThreeAttempts) {
    for (int i = 1; i <= 5; ++i) add_image(i, i == 2);
    model_runner::BuiltRunner built = model_runner::build_runner(profiles_, kProfile, "cpu", status_.models_dir);
    // Takes the expected message from the runner itself, so the test holds that the error is
    // stored unchanged and does not depend on its wording.
    const auto decoder_error = built.runner->encode_image(image_path(2).string());
    ASSERT_FALSE(decoder_error.has_value());

    auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(5, 4, 1, 0, std::string(kProfile), "completed_with_errors"));
    // A failure counts at once, while successes count only when their batch is written. That is
    // why completed stays 0 through all five images and becomes 4 in the closing report.
    EXPECT_THAT(reports_, ElementsAreArray({Report{1, 0, 0, 4}, Report{2, 0, 1, 3}, Report{3, 0, 1, 2},
                                            Report{4, 0, 1, 1}, Report{5, 0, 1, 0}, Report{5, 4, 1, 0}}));
    const std::string row = db::vector_store_id(asset(2), kProfile, kVersion, "image");
    EXPECT_EQ(text_of("SELECT status FROM embeddings WHERE id = ?1", {row}), "error");
    EXPECT_EQ(text_of("SELECT error FROM embeddings WHERE id = ?1", {row}), decoder_error.error());
    EXPECT_EQ(job_status(2), "error");
    EXPECT_EQ(text_of("SELECT error FROM index_jobs WHERE id = ?1",
                      {db::embedding_job_id(asset(2), kProfile, kVersion, "image")}),
              decoder_error.error());
    EXPECT_EQ(job_attempts(2), 1);

    // Later runs take only the failed image, until its job has used three attempts.
    for (int attempt = 2; attempt <= 3; ++attempt) {
        // The four good images have ready rows by now and are no longer candidates, so each of
        // these runs attempts one image.
        result = run();
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(*result, summary(1, 0, 1, 0, std::string(kProfile), "completed_with_errors"));
        EXPECT_EQ(job_attempts(2), attempt);
    }
    // With attempts at 3 the image is still a candidate but is no longer taken: it is counted as
    // skipped, and the attempts stay at 3.
    result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(0, 0, 0, 1, std::string(kProfile), "retry_exhausted",
                               "Embedding retry limit has been reached for pending candidates."));
    EXPECT_EQ(job_attempts(2), 3);
    EXPECT_EQ(ready_rows(), 4);
}

TEST_F(EmbeddingRun, AFifoInPlaceOfAnImageFailsItsJobWithoutHoldingUpTheRun) {
    add_images(3);
    // The catalogue entry stays, so the job still exists. The file has to go first because mkfifo
    // refuses a path that is already there.
    fs::remove(image_path(2));
    ASSERT_EQ(::mkfifo(image_path(2).c_str(), 0644), 0);

    // Starts as an error, so that the assertion below fails with a clear message if the run never
    // assigns a result.
    std::expected<models::EmbeddingIndexRunSummary, std::string> result = std::unexpected("not run");
    // Opening a FIFO for reading normally blocks until something opens it for writing. The indexer
    // has to notice that the path is not a regular file instead of waiting there.
    EXPECT_TRUE(test_support::finishes_without_a_fifo_writer(image_path(2), [&] { result = run(); }));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(3, 2, 1, 0, std::string(kProfile), "completed_with_errors"));
    EXPECT_EQ(text_of("SELECT status || '|' || error FROM embeddings WHERE id = ?1",
                      {db::vector_store_id(asset(2), kProfile, kVersion, "image")}),
              "error|failed to open image " + image_path(2).string() + ": not a regular file");
    EXPECT_EQ(job_status(2), "error");
}

TEST_F(EmbeddingRun, EveryStoredVectorIsTheOneEncodingItsOwnFileAlone) {
    // The next image is decoded while the current one is encoded; a mix-up of the two, or of a
    // failed preparation, shows as a vector stored under the wrong asset.
    for (int i = 1; i <= 12; ++i) add_image(i, i == 4 || i == 5);
    const auto result = run();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(12, 10, 2, 0, std::string(kProfile), "completed_with_errors"));

    model_runner::BuiltRunner built = model_runner::build_runner(profiles_, kProfile, "cpu", status_.models_dir);
    ASSERT_TRUE(built.status.available) << built.status.reason;
    const auto stored = expect_ok(vector_store::load_shard(shard_path()));
    std::vector<std::string> stored_order;
    for (const vector_store::VectorRecord& record : stored.records) {
        stored_order.push_back(record.assetId);
        // Turns the id back into the image number: "asset-1003" without its first six characters
        // is 1003, which gives image 3.
        const int i = std::stoi(record.assetId.substr(6)) - 1000;
        const auto alone = built.runner->encode_image(image_path(i).string());
        ASSERT_TRUE(alone.has_value()) << alone.error();
        // Compared exactly, without a tolerance: encoding within a run must give the same floats
        // as encoding the file alone.
        EXPECT_EQ(record.vector, alone->vector) << record.assetId;
    }
    // Records keep the order of the jobs, with gaps only where 4 and 5 failed.
    EXPECT_THAT(stored_order, ElementsAreArray({asset(1), asset(2), asset(3), asset(6), asset(7), asset(8), asset(9),
                                                asset(10), asset(11), asset(12)}));
}

TEST_F(EmbeddingRun, CancelAfterTheTenthOfFortyWritesTheBatchAndStops) {
    add_images(40);
    const auto result = run([&](const Report& report) {
        // The test for zero completed picks the report of the tenth image. The closing report (10,
        // 10, 0, 30) also has ten attempted, but it comes after the batch is written.
        if (std::get<0>(report) == 10 && std::get<1>(report) == 0) control_.cancel();
    });
    ASSERT_TRUE(result.has_value()) << result.error();
    // Cancelling does not throw away finished work: the ten encodings waiting in the unfinished
    // batch are still written.
    EXPECT_EQ(*result, summary(10, 10, 0, 30, std::string(kProfile), "cancelled", "Embedding job was cancelled."));
    ASSERT_EQ(reports_.size(), 11U);
    EXPECT_EQ(reports_[9], (Report{10, 0, 0, 30}));
    EXPECT_EQ(reports_[10], (Report{10, 10, 0, 30}));
    EXPECT_EQ(ready_rows(), 10);
    EXPECT_EQ(stored_vectors(), 10U);
    // The job after the cancel stays queued and has used no attempt.
    EXPECT_EQ(job_status(11), "queued");
    EXPECT_EQ(job_attempts(11), 0);
}

TEST_F(EmbeddingRun, CancelBeforeTheFirstImageWritesNothing) {
    add_images(4);
    // Calls the indexer directly because run() begins its own run, and the cancel has to fall
    // between begin_run and the first image. A cancel before begin_run would be refused and have
    // no effect.
    const auto started = control_.begin_run();
    ASSERT_TRUE(control_.cancel());
    reports_.clear();
    const auto result = index_missing_image_embeddings_with_control(
        sqlite_path(), profiles_, kProfile, "cpu", status_.models_dir, status_.vector_store_dir,
        "Recent projects first", std::nullopt,
        [&](std::uint64_t a, std::uint64_t c, std::uint64_t f, std::uint64_t s) { reports_.emplace_back(a, c, f, s); },
        control_, started.run_id);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(0, 0, 0, 4, std::string(kProfile), "cancelled", "Embedding job was cancelled."));
    EXPECT_TRUE(reports_.empty());
    // The jobs were queued before the cancel was noticed, but none was taken.
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs WHERE status = 'queued' AND attempts = 0"), 4);
    EXPECT_FALSE(fs::exists(shard_path()));
}

TEST_F(EmbeddingRun, ANewRunSupersedesTheRunningOne) {
    add_images(6);
    const auto result = run([&](const Report& report) {
        if (std::get<0>(report) == 3 && std::get<1>(report) == 0) {
            // The gate admits one run at a time, so the current one must be finished before
            // another can begin. From then on run_id_ is out of date and the next checkpoint
            // answers stop. Without the test for zero completed, the closing report (3, 3, 0, 3)
            // would ask for yet another run and be refused.
            control_.finish_run(run_id_);
            ASSERT_TRUE(control_.begin_run().started);
        }
    });
    ASSERT_TRUE(result.has_value()) << result.error();
    // A superseded run ends like a cancelled one: the three images it had encoded are written and
    // the rest is skipped.
    EXPECT_EQ(*result, summary(3, 3, 0, 3, std::string(kProfile), "cancelled", "Embedding job was cancelled."));
    EXPECT_EQ(reports_.back(), (Report{3, 3, 0, 3}));
}

TEST_F(EmbeddingRun, PauseHoldsTheRunBeforeTheNextImageUntilResumed) {
    add_images(8);
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false;
    // The run needs its own thread, because once paused it blocks until this test resumes it.
    auto finished = std::async(std::launch::async, [&] {
        return run([&](const Report& report) {
            if (std::get<0>(report) == 5 && std::get<1>(report) == 0) {
                // Paused before the flag is set, so the pause is already in force when the test
                // thread wakes.
                control_.pause();
                const std::lock_guard lock(mutex);
                paused = true;
                changed.notify_all();
            }
        });
    });
    {
        std::unique_lock lock(mutex);
        // The predicate covers a notification sent before this wait begins as well as a spurious
        // wake-up.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return paused; }));
    }
    // A run that ignored the pause would have started the sixth job by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The attempt is counted when a job is taken, so zero shows that the run waits before taking
    // job 6 and not in the middle of it.
    EXPECT_EQ(job_attempts(6), 0);
    EXPECT_EQ(job_status(6), "queued");
    ASSERT_TRUE(control_.resume());
    const auto result = finished.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(8, 8, 0, 0, std::string(kProfile), "completed"));
    // Eight reports for the images and one closing report.
    EXPECT_EQ(reports_.size(), 9U);
}

TEST_F(EmbeddingRun, CancelWakesAPausedRun) {
    add_images(4);
    std::promise<void> paused;
    auto finished = std::async(std::launch::async, [&] {
        return run([&](const Report& report) {
            // A promise can be set only once. The test for zero completed keeps the closing report
            // (2, 2, 0, 2) from setting it a second time, which would throw.
            if (std::get<0>(report) == 2 && std::get<1>(report) == 0) {
                control_.pause();
                paused.set_value();
            }
        });
    });
    ASSERT_EQ(paused.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // No resume follows: the cancel alone has to wake the run, which then writes its two finished
    // images and stops.
    ASSERT_TRUE(control_.cancel());
    const auto result = finished.get();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, summary(2, 2, 0, 2, std::string(kProfile), "cancelled", "Embedding job was cancelled."));
}

TEST_F(EmbeddingRun, StoreFailureAtTheThirtySecondSuccessWritesNoneOfTheBatch) {
    add_images(40);
    // A folder where the shard file belongs cannot be read as a shard.
    fs::create_directories(shard_path());
    const auto result = run();
    ASSERT_FALSE(result.has_value());
    // The message names the path that could not be read, which shows that the store caused the
    // failure.
    EXPECT_THAT(result.error(), HasSubstr(shard_path().string()));
    // The write is tried at the 32nd success, before that image is reported, so the last report is
    // that of image 31 with 40 - 31 = 9 left. No closing report follows an error.
    EXPECT_EQ(reports_.back(), (Report{31, 0, 0, 9}));
    EXPECT_EQ(reports_.size(), 31U);
    EXPECT_EQ(ready_rows(), 0);
    // The jobs taken keep their running state and counted attempt for the start-up recovery.
    EXPECT_EQ(job_status(32), "running");
    EXPECT_EQ(job_attempts(32), 1);
    EXPECT_EQ(job_status(33), "queued");
}

TEST_F(EmbeddingRun, StoreFailureAtALaterBatchKeepsTheEarlierOne) {
    add_images(70);
    const fs::path aside = folder_.path() / "first-batch.json";
    const auto result = run([&](const Report& report) {
        // By report 40 the first batch of 32 is on disk. Its file is moved aside because a folder
        // cannot be created where a file stands, and the copy is checked below.
        if (std::get<0>(report) == 40) {
            fs::rename(shard_path(), aside);
            fs::create_directories(shard_path());
        }
    });
    ASSERT_FALSE(result.has_value());
    // The second batch would be written at the 64th success. That fails, so the last report is 63,
    // with the 32 of the first batch completed and 7 left.
    EXPECT_EQ(reports_.back(), (Report{63, 32, 0, 7}));
    EXPECT_EQ(ready_rows(), 32);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs WHERE status = 'completed'"), 32);
    // Image 32 closes the first batch and image 33 opens the second, so these two lines pin the
    // exact boundary.
    EXPECT_NE(embedding_testing::read_text(aside).find(asset(32)), std::string::npos);
    EXPECT_EQ(embedding_testing::read_text(aside).find(asset(33)), std::string::npos);
}

TEST_F(EmbeddingRun, CatalogueFailureAfterTheStoreWriteLeavesTheVectorsStored) {
    // One more than a full batch, so the write happens at the 32nd success while one job is still
    // waiting.
    add_images(33);
    // Makes the first insert into embeddings fail with this text. The store does not use that
    // table, so its write is unaffected.
    exec("CREATE TRIGGER refuse_ready BEFORE INSERT ON embeddings BEGIN "
         "SELECT RAISE(ABORT, 'catalogue refused the batch'); END");
    const auto result = run();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "catalogue refused the batch");
    EXPECT_EQ(reports_.back(), (Report{31, 0, 0, 2}));
    // The store is written before the catalogue and is not rolled back when the catalogue refuses.
    // Vectors without a row can therefore exist, while a failed batch leaves no ready row behind.
    EXPECT_EQ(stored_vectors(), 32U);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM embeddings"), 0);
}

TEST_F(EmbeddingRun, EmptyBatchTouchesNothing) {
    std::vector<PendingEmbeddingSuccess> batch;
    const fs::path root = folder_.path() / "no-store";
    // Neither path exists. The call can succeed only because an empty batch returns before it
    // opens the catalogue or creates the store's folder.
    const auto written =
        flush_success_batch("/nonexistent/folder/catalog.sqlite3", vector_store::LocalVectorStore(root), batch);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(*written, 0U);
    EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace quistal::embedding_indexer
