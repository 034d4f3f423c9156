// The catalogue's writers overlapping for real: a scan of thousands of files, thumbnail passes, an
// embedding run with the generated encoders and relocations, each on its own thread with its
// own connections, as the application runs them. None may fail, and a writer waits for about one
// of the scan's batches, never for a stream of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../embedding/model_test_support.h"
#include "catalog/libraries.h"
#include "domain/model_catalog.h"
#include "embedding/embedding_indexer.h"
#include "ingest/scan_job_status.h"
#include "ingest/thumbnails.h"
#include "scanner_fixture.h"

namespace quistal::scanner::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProfile = "siglip2_base";
constexpr int kScannedFiles = 6000;
constexpr int kPhotos = 40;

// Failures of the overlapping threads, kept for the test's thread to report.
class Failures {
public:
    void add(const std::string& what, const std::string& text) {
        const std::lock_guard lock(mutex_);
        failures_.push_back(what + ": " + text);
    }
    std::vector<std::string> all() const {
        const std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> failures_;
};

class CatalogueContention : public ScannerTest {
protected:
    void SetUp() override {
        ScannerTest::SetUp();
        embedding_testing::ModelFolder files;
        files.image_encoder = embedding_testing::kRunnerModels / "dim768" / "image_encoder.onnx";
        files.text_encoder = embedding_testing::kRunnerModels / "dim768" / "text_encoder.onnx";
        embedding_testing::lay_out_model_folder(status_.models_dir, kProfile, files);
    }

    void write_photos(const fs::path& folder, int count) {
        for (int i = 0; i < count; ++i) {
            std::vector<std::uint8_t> pixels = embedding_testing::pattern_pixels(6, 5, 3);
            for (auto& sample : pixels) sample = static_cast<std::uint8_t>(sample + i);
            embedding_testing::write_png(folder / ("photo-" + std::to_string(i) + ".png"), 6, 5, 3, pixels);
        }
    }

    // One embedding run over at most `limit` images, smallest files first (the photos come before
    // the scanned non-images); its summary's status, or the failure.
    std::expected<std::string, std::string> embed(std::uint64_t limit) {
        const auto started = embedding_control_.begin_run();
        auto summary = embedding_indexer::index_missing_image_embeddings_with_control(
            sqlite_path(), model_catalog::model_profiles(), kProfile, "cpu", status_.models_dir,
            status_.vector_store_dir, "Small files first", limit, [](auto...) {},
            embedding_control_, started.run_id);
        embedding_control_.finish_run(started.run_id);
        if (!summary) return std::unexpected(summary.error());
        return summary->status;
    }

    std::size_t scan_batches_seen() { return scan_events_.events_of<events::ScanProgress>().size(); }

    indexing::EmbeddingControl embedding_control_;
    quistal::testing::RecordingEmitter scan_events_;
};

TEST_F(CatalogueContention, ALongScanOverlappingThumbnailsEmbeddingAndRelocationsFailsNoWriter) {
    // Already catalogued: photos for the thumbnail pass and the embedding run, and a library that
    // is relocated back and forth between two names of one folder.
    const fs::path photos = make_folder("photos");
    write_photos(photos, kPhotos);
    const fs::path moving = make_folder("moving");
    write_photos(moving, 10);
    const fs::path moving_alias = folder_.path() / "moving-alias";
    fs::create_directory_symlink(moving, moving_alias);
    const models::SourceFolder photos_folder = add_library_folder(photos);
    const models::SourceFolder moving_folder = add_library_folder(moving);
    scan_ok({photos_folder, moving_folder});

    // The long scan: thousands of files that are no images, so the passes and runs overlapping
    // it also record failures of single files.
    const fs::path big = make_folder("big");
    for (int folder = 0; folder < 30; ++folder) fs::create_directories(big / std::to_string(folder));
    for (int i = 0; i < kScannedFiles; ++i) write_file(big / std::to_string(i % 30) / ("f" + std::to_string(i) + ".jpg"), 1000);
    const models::SourceFolder big_folder = add_library_folder(big);

    Failures failures;
    std::atomic<bool> scan_done = false;
    std::expected<models::IndexingRunState, std::string> scanned = std::unexpected("not run");
    std::thread scan([&] {
        indexing::IndexingControl control;
        scanned = scan_libraries_with_progress(
            sqlite_path(), {big_folder}, models::kDefaultPriorityStrategy, scan_events_, control,
            [&](std::string_view library_id, std::string_view status, const std::optional<std::string>& message) {
                report_scan_job_status(sqlite_path(), scan_events_, library_id, status, message);
            });
        scan_done = true;
    });

    // The first pass reads its work list (newest first, up to 5000) as the scan begins, so it
    // holds the photos; the later ones take the scanned files as they come.
    std::thread thumbnails([&] {
        quistal::testing::RecordingEmitter app;
        std::optional<std::uint64_t> limit;
        do {
            auto pass = thumbnails::generate_missing_thumbnails(sqlite_path(), status_.thumbnails_dir, limit, app);
            if (!pass) failures.add("thumbnail pass", pass.error());
            limit = 500;
        } while (!scan_done);
    });

    std::thread embedding([&] {
        do {
            auto run = embed(200);
            if (!run) failures.add("embedding run", run.error());
        } while (!scan_done);
    });

    // The scan's batches that went by during each relocation.
    std::vector<std::size_t> batches_per_relocation;
    std::thread relocating([&] {
        do {
            const std::size_t before = scan_batches_seen();
            const bool to_alias = batches_per_relocation.size() % 2 == 0;
            auto moved = db::relocate_library(sqlite_path(), moving_folder.id, to_alias ? moving_alias : moving);
            batches_per_relocation.push_back(scan_batches_seen() - before);
            if (!moved) failures.add("relocation", moved.error());
        } while (!scan_done);
    });

    scan.join();
    thumbnails.join();
    embedding.join();
    relocating.join();

    ASSERT_TRUE(scanned.has_value()) << scanned.error();
    EXPECT_EQ(scanned->sourceFolders[0].sizeLabel, std::to_string(kScannedFiles) + " files");
    EXPECT_EQ(failures.all(), std::vector<std::string>{});
    EXPECT_TRUE(scan_events_.events_of<events::JobError>().empty());
    EXPECT_EQ(text_of("SELECT status FROM index_jobs WHERE id = ?1", {db::scan_job_id(big_folder.id)}), "completed");

    // A relocation waits for the batch under way when it asks for its turn and at most the one
    // that asked before it; without turns one relocation sees most of the scan (its batches of
    // 250 files) go by. The median keeps the odd relocation that a loaded machine stalls from
    // deciding.
    ASSERT_FALSE(batches_per_relocation.empty());
    std::ranges::sort(batches_per_relocation);
    EXPECT_LE(batches_per_relocation[batches_per_relocation.size() / 2], 2U);

    // Every photo has its thumbnail and its vector; the scanned non-images their error rows.
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM thumbnails WHERE status = 'ready'"), kPhotos + 10);
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), kPhotos + 10);
    EXPECT_GT(integer_of("SELECT COUNT(*) FROM thumbnails WHERE status = 'error'"), 0);
}

}  // namespace
}  // namespace quistal::scanner::testing
