// What a text search costs at 50,000 catalogued images, one in ten of them gone (missing) while
// their vectors stay in the store: the search command as it runs now (the listed assets loaded,
// only they scored), against the steps a search took before, run here on the same data folder,
// query and process (the query embedded, every vector scored, the best 60 kept, their assets
// loaded). Both run warm: the runner built and the shard held in memory, as from the second
// search of a session on. The query is embedded by the tiny test text encoder, so the times are
// those of the search around the model. Also timed alone: loading the listed assets, the
// admitted scoring, and a search filtered by a kind.
//
// Usage: search_bench [folder]   (default: a fresh folder in the temporary folder, removed at
// the end). Not part of the test suite.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../support/bench_app.h"
#include "../support/bench_vectors.h"
#include "catalog/listings.h"
#include "catalog/sqlite.h"
#include "commands/search_commands.h"
#include "domain/app_state.h"
#include "embedding/runner_cache.h"
#include "embedding/vector_store.h"

namespace {

using namespace quistal;
namespace fs = std::filesystem;

constexpr const char* kBenchmark = "search_bench";
constexpr const char* kProfile = "siglip2_base";
constexpr const char* kVersion = "base-patch16-224";
constexpr int kImages = 50000;
constexpr std::size_t kDimension = 768;
constexpr std::uint64_t kPage = 60;
constexpr const char* kQuery = "a green velvet sofa";

template <typename T>
T need(std::expected<T, std::string> value, const std::string& what) {
    if (!value) bench::bench_fail(kBenchmark, what + ": " + value.error());
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Wall-clock times, and the processor time of all the process's threads, which a busy machine
// disturbs less.
struct Times {
    double best_ms = 0;
    double median_ms = 0;
    double median_cpu_ms = 0;
};

double cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Samples {
    std::vector<double> wall;
    std::vector<double> cpu;

    void take(const std::function<void()>& step) {
        const double cpu_before = cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        step();
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(cpu_ms() - cpu_before);
    }
    Times summary() {
        std::ranges::sort(wall);
        std::ranges::sort(cpu);
        return {wall.front(), wall[wall.size() / 2], cpu[cpu.size() / 2]};
    }
};

Times measure(int repetitions, const std::function<void()>& step) {
    Samples samples;
    for (int i = 0; i < repetitions; ++i) samples.take(step);
    return samples.summary();
}

// One library of kImages images with ready thumbnails; every tenth is missing, every fourth
// named a chair.
void catalogue_images(const std::string& sqlite_path) {
    auto connection = need(db::Connection::open(sqlite_path), "open catalogue");
    need(connection.execute_batch(R"(
        BEGIN;
        INSERT INTO libraries (id, name, root_path, status, created_at, updated_at)
          VALUES ('library-bench', 'Photos', '/photos', 'active', '2024-01-01 00:00:00', '2024-01-01 00:00:00');
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 49999)
        INSERT INTO assets (id, file_name, extension, partial_hash, first_seen_at, last_seen_at, status)
          SELECT printf('asset-%06d', i), printf('%s-%d.jpg', CASE WHEN i % 4 = 0 THEN 'chair' ELSE 'photo' END, i),
                 'jpg', NULL, '2024-01-01 00:00:00', '2024-01-01 00:00:00',
                 CASE WHEN i % 10 = 0 THEN 'missing' ELSE 'discovered' END FROM n;
        INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at)
          SELECT 'location-' || id, id, 'library-bench', '/photos/' || file_name, 1, first_seen_at, last_seen_at
          FROM assets;
        INSERT INTO thumbnails (asset_id, thumb_path, width, height, status, generated_at)
          SELECT id, '/thumbnails/' || id || '.jpg', 320, 240, 'ready', '2024-01-01 00:00:00' FROM assets;
        COMMIT;)"),
         "catalogue the images");
}

void store_vectors(const vector_store::LocalVectorStore& store) {
    std::mt19937 generator(20240611);
    vector_store::VectorShard shard;
    for (int i = 0; i < kImages; ++i) {
        char id[16];
        std::snprintf(id, sizeof id, "asset-%06d", i);
        shard.records.push_back(
            bench::image_record(id, kProfile, kVersion, bench::random_unit_vector(generator, kDimension)));
    }
    need(vector_store::write_shard(store.shard_path({kProfile, kVersion, "image", kDimension}), shard), "write shard");
}

void print_row(const char* what, const Times& times) {
    std::printf("  %-58s best %7.1f ms  median %7.1f ms  median cpu %7.1f ms\n", what, times.best_ms,
                times.median_ms, times.median_cpu_ms);
}

}  // namespace

int main(int argc, char** argv) {
    const bool own_folder = argc < 2;
    const fs::path folder = own_folder ? fs::temp_directory_path() / ("quistal-search-bench-" + std::to_string(::getpid()))
                                       : fs::path(argv[1]);
    fs::remove_all(folder);
    const models::DatabaseStatus status = bench::data_folder_with_models(
        kBenchmark, folder, kProfile, embedding_testing::kRunnerModels / "dim768" / "image_encoder.onnx");
    catalogue_images(status.sqlite_path);
    const vector_store::LocalVectorStore store(status.vector_store_dir);
    store_vectors(store);
    state::AppState state;

    const auto search_now = [&](const models::SearchFilters& filters) {
        const auto found = need(commands::search_text(kQuery, filters, kPage, 0, std::nullopt, status, state), "search");
        if (found.size() != kPage) bench::bench_fail(kBenchmark, "a page of " + std::to_string(found.size()));
    };
    // The steps of a search before: every vector competes, the unlisted hits are dropped after
    // the cut (so the page is short here, by about one in ten).
    const auto search_before = [&] {
        const state::SearchProfileChoice choice = state.resolve_search_profile(std::nullopt, std::nullopt);
        const auto built = model_runner::RunnerCache::process_wide().runner_for(
            choice.model_profiles, choice.profile_id, choice.runtime_provider_id, status.models_dir);
        if (!built.status.available) bench::bench_fail(kBenchmark, "runner not available");
        auto embedded = need(built.runner->encode_text(kQuery), "embed");
        const auto hits = need(store.search({kProfile, "image", std::move(embedded.vector), kVersion, kPage}), "rank");
        std::vector<db::RankedAssetHit> ranked;
        for (const auto& hit : hits) ranked.push_back({hit.assetId, hit.score});
        need(db::load_assets_by_ranked_ids(status.sqlite_path, ranked, kProfile), "load ranked");
    };

    search_now({});  // builds the runner and holds the shard
    search_before();
    constexpr int kRepetitions = 30;
    // Interleaved rounds, so that a change in the machine's load meets both alike.
    Samples before_samples;
    Samples now_samples;
    for (int round = 0; round < kRepetitions; ++round) {
        before_samples.take(search_before);
        now_samples.take([&] { search_now({}); });
    }
    const Times before = before_samples.summary();
    const Times now = now_samples.summary();
    const Times filtered = measure(kRepetitions, [&] { search_now({.kinds = {"chair"}}); });
    const Times listing = measure(kRepetitions, [&] { need(db::load_listed_assets(status.sqlite_path), "listed"); });

    const auto query = need(model_runner::RunnerCache::process_wide()
                                .runner_for(state.resolve_search_profile(std::nullopt, std::nullopt).model_profiles,
                                            kProfile, "cpu", status.models_dir)
                                .runner->encode_text(kQuery),
                            "embed")
                           .vector;
    // Looked up by the record's text as it is, as the search command's set.
    std::unordered_set<std::string, bench::TextHash, std::equal_to<>> listed;
    for (const auto& asset : need(db::load_listed_assets(status.sqlite_path), "listed")) listed.insert(asset.id);
    const vector_store::AssetAdmission admits = [&](std::string_view id) { return listed.contains(id); };
    const vector_store::VectorSearchRequest request{kProfile, "image", query, kVersion, kPage};
    const Times every = measure(kRepetitions, [&] { need(store.search(request), "rank"); });
    const Times admitted = measure(kRepetitions, [&] { need(store.search(request, admits), "rank"); });

    std::printf("search benchmark: %d images (one in ten missing), %zu dimensions, page of %llu, %u hardware threads\n",
                kImages, kDimension, static_cast<unsigned long long>(kPage), std::thread::hardware_concurrency());
    print_row("search before (every vector ranked, unlisted dropped after)", before);
    print_row("search_text now (only listed assets ranked)", now);
    print_row("search_text now, filtered by a kind (1 in 4)", filtered);
    print_row("  of which: load the listed assets", listing);
    print_row("  store search, every record", every);
    print_row("  store search, listed records admitted", admitted);
    std::printf("  ratio search now / before: %.2f (median times), %.2f (median processor times)\n",
                now.median_ms / before.median_ms, now.median_cpu_ms / before.median_cpu_ms);
    if (own_folder) fs::remove_all(folder);
    return 0;
}
