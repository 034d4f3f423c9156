// A folder of generated photos from add to searchable, the way the page drives it: through the
// command table, the folder is chosen, a scan started, and as soon as the scan reports its end
// (the page sees pending images) an embedding run is started beside the thumbnail pass; the
// clock stops when no run is active and a text search answers from the vectors. Against it, the
// three parts run alone one after the other on a catalogue of their own: the scan, the thumbnail
// pass and the embedding run (synthetic image encoder of realistic cost). Prints the wall time of
// the whole road, the sum of the parts and their ratio (below 1 when the overlap pays).
//
// Usage: add_to_searchable_bench [photo count, default 2000]
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "../image/photo_files.h"
#include "../support/bench_app.h"
#include "catalog/initialize.h"
#include "catalog/libraries.h"
#include "commands/command_table.h"
#include "domain/run_threads.h"
#include "domain/model_catalog.h"
#include "domain/run_controls.h"
#include "embedding/embedding_indexer.h"
#include "ingest/scanner.h"
#include "ingest/thumbnails.h"
#include "model_test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace quistal;
using Clock = std::chrono::steady_clock;

constexpr const char* kProfile = "siglip2_base";
constexpr int kDistinctPhotos = 40;

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "add_to_searchable_bench: %s\n", message.c_str());
    std::exit(1);
}

template <typename T>
T need(std::expected<T, std::string> value, const char* what) {
    if (!value) die(std::string(what) + ": " + value.error());
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `count` 640 x 480 JPEG photos, copies of kDistinctPhotos generated ones.
void make_photos(const fs::path& folder, int count) {
    fs::create_directories(folder);
    const bench::PhotoSize size{640, 480};
    for (int i = 0; i < count; ++i) {
        const fs::path path = folder / ("photo-" + std::to_string(i) + ".jpg");
        if (i < kDistinctPhotos) {
            const auto rgb = bench::generate_photo(size, 1000 + static_cast<std::uint32_t>(i));
            if (!bench::write_photo_jpeg(path, size, rgb, 88)) die("cannot write a photo");
        } else {
            fs::copy_file(folder / ("photo-" + std::to_string(i % kDistinctPhotos) + ".jpg"), path);
        }
    }
}

models::DatabaseStatus data_folder(const fs::path& folder) {
    return bench::data_folder_with_models("add_to_searchable_bench", folder, kProfile,
                                          embedding_testing::kTestModels / "bench" / "synthetic_image_encoder.onnx");
}

class DiscardingEmitter final : public events::EventEmitter {
public:
    void emit(const events::BackendEvent&) noexcept override {}
};

double parts_alone(const fs::path& photos, const fs::path& data) {
    const auto status = data_folder(data);
    DiscardingEmitter app;
    const models::SourceFolder folder{.id = "library-bench", .name = "photos", .path = photos.string(),
                                      .sizeLabel = "Scanning", .selected = true, .status = "queued"};
    {
        auto connection = need(db::Connection::open(status.sqlite_path), "open catalogue");
        need(connection.execute("INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
                                "VALUES (?1, 'photos', ?2, 'active', datetime('now'), datetime('now'))",
                                {folder.id, folder.path}),
             "add library");
    }

    const indexing::IndexingControl scan_control;
    const auto scan_run = scan_control.begin_run();
    auto start = Clock::now();
    need(scanner::scan_libraries_with_progress(status.sqlite_path, {folder}, models::kDefaultPriorityStrategy, app,
                                               scan_control, [](auto, auto, const auto&) {}),
         "scan");
    const double scan = seconds_since(start);
    scan_control.finish_run(scan_run.run_id);

    start = Clock::now();
    const auto thumbs = need(thumbnails::generate_missing_thumbnails(status.sqlite_path, status.thumbnails_dir,
                                                                     std::nullopt, app),
                             "thumbnail pass");
    const double thumbnail = seconds_since(start);

    const indexing::EmbeddingControl embedding_control;
    const auto embedding_run = embedding_control.begin_run();
    start = Clock::now();
    const auto summary = need(embedding_indexer::index_missing_image_embeddings_with_control(
                                  status.sqlite_path, model_catalog::model_profiles(), kProfile, "cpu",
                                  status.models_dir, status.vector_store_dir, models::kDefaultPriorityStrategy,
                                  std::nullopt, [](auto, auto, auto, auto) {}, embedding_control,
                                  embedding_run.run_id),
                              "embedding run");
    const double embedding = seconds_since(start);
    embedding_control.finish_run(embedding_run.run_id);
    if (summary.status != "completed") die("embedding run ended " + summary.status);

    std::printf("  scan alone:           %7.2f s\n", scan);
    std::printf("  thumbnail pass alone: %7.2f s (%llu made)\n", thumbnail,
                static_cast<unsigned long long>(thumbs.completed));
    std::printf("  embedding run alone:  %7.2f s (%llu embedded)\n", embedding,
                static_cast<unsigned long long>(summary.completed));
    return scan + thumbnail + embedding;
}

double whole_road(const fs::path& photos, const fs::path& data) {
    const auto status = data_folder(data);
    // The application keeps these for the life of the process; so does the benchmark.
    auto* app = new bench::ScanWaitingAppHandle();
    const commands::CommandTable& table = bench::command_table(*app, status);
    const auto call = [&](std::string_view name, const std::string& payload) {
        return need(table.invoke(name, payload), std::string(name).c_str());
    };

    const auto start = Clock::now();
    call("library_choose_folders", bench::choose_folders_payload(bench::json_text(photos.string())));
    call("indexing_start", "{}");
    app->wait_for_scan_completed();
    const std::string embedding = call("indexing_embed_missing", "{}");
    if (embedding.find(R"("status":"running")") == std::string::npos) die("no embedding run: " + embedding);
    indexing::wait_for_idle_runs();
    const double wall = seconds_since(start);

    const std::string hits = call("search_text", R"({"query":"a photo","filters":{"kinds":[],"tags":[]},"limit":5})");
    if (hits.find(R"("matchScore":0,)") != std::string::npos || hits == "[]") die("not searchable: " + hits);
    std::printf("  through the command table: %7.2f s\n", wall);
    return wall;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
    if (count < 1) die("the photo count must be at least 1");
    embedding_testing::TempDir root;
    const fs::path photos = root.path() / "photos";
    std::printf("add to searchable: %d generated 640x480 JPEG photos, synthetic encoder\n", count);
    make_photos(photos, count);
    const double sum = parts_alone(photos, root.path() / "parts");
    std::printf("  sum of the parts:     %7.2f s\n", sum);
    const double wall = whole_road(photos, root.path() / "road");
    std::printf("  whole road / sum of the parts: %.3f\n", wall / sum);
    indexing::stop_runs_for_exit(indexing::kExitStopTimeout);
    return 0;
}
