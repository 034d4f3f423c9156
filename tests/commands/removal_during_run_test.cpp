// A library removed while an embedding run is under way. The run's work list was fixed before
// the removal, and its batch writes (vectors, then the catalogue) can fall on either side of the
// removal's transaction and its vector deletes. Whatever the order: no vector of a removed image
// stays in the store, every "ready" row keeps its vector, and the removed images are embedded
// again once their folder is chosen again.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "catalog/embedding_jobs.h"
#include "catalog/sqlite.h"
#include "catalog/write_gate.h"
#include "commands/embedding_runs.h"
#include "commands/library_commands.h"
#include "commands/scan_runs.h"
#include "commands/search_commands.h"
#include "embedding/embedding_indexer.h"
#include "embedding/shard_file_io.h"
#include "embedding/shard_format.h"
#include "embedding/vector_store.h"
#include "run_fixture.h"

namespace quistal::commands::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kProfile = "siglip2_base";
constexpr const char* kVersion = "base-patch16-224";

// Waits up to `timeout` for `done`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class RemovalDuringRunTest : public RunCommandTest {
protected:
    // Registers the folders and scans them; answers their libraries in the order given.
    std::vector<models::SourceFolder> catalogue(const std::vector<fs::path>& folders) {
        std::vector<std::string> paths;
        for (const fs::path& folder : folders) paths.push_back(folder.string());
        auto chosen = expect_ok(library_choose_folders(paths, {}, state_, status_));
        expect_ok(indexing_start(std::nullopt, app_, state_, status_, scan_control_));
        EXPECT_TRUE(wait_for_runs());
        return chosen;
    }

    std::set<std::string> assets_of(const std::string& library_id) {
        auto statement = expect_ok(db().prepare("SELECT asset_id FROM asset_locations WHERE library_id = ?1"));
        expect_ok(statement.bind_all({library_id}));
        auto ids = expect_ok(db::read_rows(statement, [](db::Statement& row) { return row.text(0); }));
        return {ids.begin(), ids.end()};
    }

    // Every stored vector, by vector store id, with its asset.
    std::map<std::string, std::string> stored_vectors() {
        std::map<std::string, std::string> stored;
        for (const fs::path& path : expect_ok(vector_store::collect_shard_paths(status_.vector_store_dir))) {
            for (const auto& record : expect_ok(vector_store::load_shard(path)).records) {
                stored[record.vectorStoreId] = record.assetId;
            }
        }
        return stored;
    }

    // No vector of the removed images is stored, and every "ready" row finds its vector.
    void expect_store_matches_catalogue(const std::set<std::string>& removed) {
        const std::map<std::string, std::string> stored = stored_vectors();
        for (const auto& [id, asset] : stored) EXPECT_FALSE(removed.contains(asset)) << "vector left of " << asset;
        auto ready = expect_ok(db().prepare("SELECT vector_store_id FROM embeddings WHERE status = 'ready'"));
        for (const std::string& id : expect_ok(db::read_rows(ready, [](db::Statement& row) { return row.text(0); }))) {
            EXPECT_TRUE(stored.contains(id)) << "ready row without vector: " << id;
        }
    }

    // The images that a run would embed now.
    std::set<std::string> pending() {
        std::set<std::string> ids;
        for (const auto& candidate :
             expect_ok(db::load_embedding_candidates(status_.sqlite_path, kProfile, kVersion, "image", std::nullopt))) {
            ids.insert(candidate.asset_id);
        }
        return ids;
    }

    // A batch of finished vectors for these images, as a run holds it before writing.
    static std::vector<embedding_indexer::PendingEmbeddingSuccess> batch_for(const std::set<std::string>& assets) {
        std::vector<embedding_indexer::PendingEmbeddingSuccess> batch;
        float seed = 1.0F;
        for (const std::string& asset : assets) {
            const std::string id = db::vector_store_id(asset, kProfile, kVersion, "image");
            batch.push_back({
                .record = {.vectorStoreId = id, .assetId = asset, .modelProfileId = kProfile,
                           .modelVersion = kVersion, .modality = "image", .embeddingDim = 3,
                           .vector = {seed, 1.0F, 0.5F}},
                .update = {.asset_id = asset, .vector_store_id = id, .provider_id = "local_onnx",
                           .model_profile_id = kProfile, .model_name = "google/siglip2-base-patch16-224",
                           .model_version = kVersion, .modality = "image", .runtime_provider = "cpu",
                           .embedding_dim = 3},
            });
            seed += 1.0F;
        }
        return batch;
    }

    // Runs each writer on a thread of its own while this thread holds the catalogue's write turn,
    // starting the next only once the one before waits for the turn; so they take their turns in
    // the order given, each having done whatever it does before its first catalogue write.
    void in_turn_order(const std::vector<std::function<void()>>& writers) {
        struct stat file{};
        ASSERT_EQ(::stat(status_.sqlite_path.c_str(), &file), 0);
        const auto gate = db::WriteGate::for_file(file.st_dev, file.st_ino);
        ASSERT_EQ(gate->acquire(1s), db::WriteGate::Entry::kTaken);
        {
            std::vector<std::jthread> threads;
            bool queued = true;
            for (const auto& writer : writers) {
                threads.emplace_back(writer);
                const std::size_t ahead = threads.size();
                // Within the time a writer waits for its turn before it gives up.
                queued = queued && eventually([&] { return gate->waiting() == ahead; },
                                              std::chrono::milliseconds(db::kBusyTimeoutMs / 2));
            }
            gate->release();
            EXPECT_TRUE(queued) << "a writer never asked for its turn";
        }
    }
};

// The run fixed its work list, was paused, and the library was removed before it went on.
TEST_F(RemovalDuringRunTest, ImagesOfALibraryRemovedWhileTheRunWaitedAreNotStoredAndCrowdOutNoHit) {
    const fs::path gone_folder = make_image_folder("gone", 20);
    const fs::path kept_folder = make_image_folder("kept", 3, 32);
    const auto libraries = catalogue({gone_folder, kept_folder});
    const std::set<std::string> gone = assets_of(libraries[0].id);
    const std::set<std::string> kept = assets_of(libraries[1].id);
    install_models();

    HeldAppHandle held(app_);
    start_embedding_run(held, status_, state_, embedding_control_);
    ASSERT_TRUE(embedding_control_.pause());
    ASSERT_EQ(held.release(), 1U);
    // The run loads its encoders and fixes its work list, then waits before its first image.
    ASSERT_TRUE(eventually(
        [&] { return count_of("SELECT COUNT(*) FROM index_jobs WHERE job_type = 'embedding_image'") == 23; }, 60s));
    expect_ok(library_remove_folder_index(libraries[0].id, state_, status_));
    ASSERT_TRUE(embedding_control_.resume());
    ASSERT_TRUE(wait_for_runs());

    const models::EmbeddingIndexRunSummary summary = app_.events_of<events::EmbeddingCompleted>().at(0).summary;
    EXPECT_EQ(summary.status, "completed");
    EXPECT_EQ(summary.attempted, 23U);
    EXPECT_EQ(summary.completed, 3U);  // only what was written counts
    expect_store_matches_catalogue(gone);
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM embeddings WHERE status = 'ready'"), 3);

    std::set<std::string> found;
    for (const models::Asset& asset : expect_ok(search_text("a photo", {}, 10, std::nullopt, std::nullopt, status_, state_))) {
        EXPECT_NE(asset.matchScore, 0.0F) << "the name match answered, not the vectors";
        found.insert(asset.id);
    }
    EXPECT_EQ(found, kept);
    for (int i = 0; i < 3; ++i) {
        const fs::path probe = kept_folder / ("photo-" + std::to_string(i) + ".png");
        EXPECT_EQ(expect_ok(search_image(probe.string(), {}, 3, std::nullopt, status_, state_)).size(), 3U) << probe;
    }
}

// One batch of four images of the removed library and one of the kept library, written in each
// order against the removal.
TEST_F(RemovalDuringRunTest, BatchWriteAndRemovalInterleavedInEveryOrderLeaveNoVectorAndNoBareReadyRow) {
    enum class Order {
        kRemovalCommitsBetweenVectorsAndCatalogue,
        kBatchCommitsBeforeRemoval,
        kRemovalBeforeBatch,
    };
    const struct {
        const char* name;
        Order order;
        std::uint64_t written;  // only images still listed are written
    } cases[] = {
        {"removal's transaction between the batch's vectors and its catalogue write",
         Order::kRemovalCommitsBetweenVectorsAndCatalogue, 1},
        {"batch's catalogue write before the removal's transaction", Order::kBatchCommitsBeforeRemoval, 5},
        {"whole removal before the batch", Order::kRemovalBeforeBatch, 1},
    };
    const fs::path gone_folder = make_image_folder("gone", 4);
    const fs::path kept_folder = make_image_folder("kept", 1, 32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto libraries = catalogue({gone_folder, kept_folder});
        const std::set<std::string> gone = assets_of(libraries[0].id);
        const std::set<std::string> kept = assets_of(libraries[1].id);
        std::set<std::string> all = gone;
        all.insert(kept.begin(), kept.end());
        ASSERT_EQ(pending(), all);

        auto batch = batch_for(all);
        std::expected<std::uint64_t, std::string> written = 0;
        const vector_store::LocalVectorStore store(status_.vector_store_dir);
        const auto write_batch = [&] { written = embedding_indexer::flush_success_batch(status_.sqlite_path, store, batch); };
        const auto remove = [&] { expect_ok(library_remove_folder_index(libraries[0].id, state_, status_)); };
        switch (c.order) {
            case Order::kRemovalCommitsBetweenVectorsAndCatalogue: in_turn_order({remove, write_batch}); break;
            case Order::kBatchCommitsBeforeRemoval: in_turn_order({write_batch, remove}); break;
            case Order::kRemovalBeforeBatch:
                remove();
                write_batch();
                break;
        }
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(*written, c.written);
        EXPECT_TRUE(batch.empty());

        expect_store_matches_catalogue(gone);
        EXPECT_EQ(pending(), std::set<std::string>{});
        // The same folder chosen again gives the same images, which wait to be embedded again.
        catalogue({gone_folder});
        EXPECT_EQ(assets_of(libraries[0].id), gone);
        EXPECT_EQ(pending(), gone);

        // A clean slate for the next order.
        expect_ok(library_remove_folder_index(libraries[0].id, state_, status_));
        expect_ok(library_remove_folder_index(libraries[1].id, state_, status_));
        exec("DELETE FROM embeddings");
        exec("DELETE FROM index_jobs");
        expect_ok(store.remove_asset_ids({all.begin(), all.end()}));
    }
}

}  // namespace
}  // namespace quistal::commands::testing
