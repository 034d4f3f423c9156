// Throughput of the background work on generated photos, in one run (about a minute):
//
// (a) An embedding run over 500 generated 640 x 480 JPEG photos with a synthetic image encoder
//     of realistic cost (four 3x3 convolutions at 224 x 224, about 1.4 GFLOP per image; written
//     by scripts/make_test_models.py), against the same encoder run by ONNX Runtime alone on
//     tensors built beforehand. Prints images per second of both and their ratio (goal: at
//     least 0.85). To show where the difference lies it also times the runner alone (decode,
//     resize and inference of each file, without the catalogue and the vector store).
// (b) A thumbnail pass over 500 generated 2000 x 1500 JPEG photos with 2 and with 6 workers,
//     in images per second.
//
// Usage: embedding_run_bench [image count, default 500]
#include <onnxruntime_cxx_api.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../image/photo_files.h"
#include "catalog/initialize.h"
#include "catalog/sqlite.h"
#include "domain/model_catalog.h"
#include "domain/run_controls.h"
#include "embedding/embedding_indexer.h"
#include "embedding/image_input.h"
#include "embedding/model_runner.h"
#include "ingest/thumbnails.h"
#include "model_test_support.h"
#include "platform/image/image_file.h"
#include "platform/image/resize.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quistal::bench::PhotoSize;

// Used three times in part (a): to lay out the model folder, to build the runner and to start the
// embedding run. All three must pass the same name, so change it only here.
constexpr const char* kProfile = "siglip2_base";
// Upper bound on how many photos are really generated. Further files are copies, so setup stays
// short while each file still has to be opened and decoded on its own.
constexpr int kDistinctPhotos = 40;

// Ends the whole process with exit code 1. std::exit does not unwind the stack, so destructors of
// local objects in the callers do not run. Because it is [[noreturn]], code after a failed check
// can rely on the check having held.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "embedding_run_bench: %s\n", message.c_str());
    std::exit(1);
}

// Unwraps a result or ends the program with `what` in front of the error text. The expected is
// taken by value so that its content can be moved out, which lets move-only results such as an
// open connection pass through. For expected<void, ...> the second branch is discarded at compile
// time and only the error check remains.
template <typename T>
T need(std::expected<T, std::string> value, const char* what) {
    if (!value) die(std::string(what) + ": " + value.error());
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// The steady clock never goes backwards, so a change of the system time during a run cannot
// distort a rate.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The thumbnail pass requires an emitter, but the benchmark has no listener. Each event is
// dropped, so no handling of events adds to the measured time.
class DiscardingEmitter final : public quistal::events::EventEmitter {
public:
    void emit(const quistal::events::BackendEvent&) noexcept override {}
};

// `count` JPEG files in `folder`, copies of kDistinctPhotos photos generated on every processor.
std::vector<fs::path> make_photos(const fs::path& folder, PhotoSize size, int count) {
    fs::create_directories(folder);
    // With a count below 40 every photo is generated and the copy step further down is never
    // reached.
    const int distinct = std::min(count, kDistinctPhotos);
    std::vector<std::thread> makers;
    std::vector<bool> written(static_cast<std::size_t>(distinct));
    // hardware_concurrency may return 0 when the number is unknown; at least one thread is needed
    // or nothing would be generated.
    const unsigned threads = std::max(1U, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop changes it while earlier threads are already
        // running. The rest is captured by reference, which holds only because the threads are
        // joined before these locals go out of scope.
        makers.emplace_back([&, t] {
            // Each thread steps through the indices with a stride of `threads`, so no index is
            // handled twice. With 8 threads and 40 photos, thread 3 makes photos 3, 11, 19, 27 and
            // 35. A thread whose number is not below `distinct` does nothing.
            for (int i = static_cast<int>(t); i < distinct; i += static_cast<int>(threads)) {
                // The second argument depends on the photo's index alone, so the number of
                // processors does not change which values are used.
                const auto rgb = quistal::bench::generate_photo(size, 1000 + static_cast<std::uint32_t>(i));
                written[static_cast<std::size_t>(i)] =
                    quistal::bench::write_photo_jpeg(folder / ("photo-" + std::to_string(i) + ".jpg"), size, rgb, 88);
            }
        });
    }
    for (auto& maker : makers) maker.join();
    std::vector<fs::path> paths;
    for (int i = 0; i < count; ++i) {
        if (i < distinct && !written[static_cast<std::size_t>(i)]) die("cannot write a photo");
        const fs::path path = folder / ("photo-" + std::to_string(i) + ".jpg");
        // Copies go round the generated photos: with 500 files, photo-40 is a copy of photo-0 and
        // photo-499 of photo-19. Without options copy_file reports an error if the target exists,
        // so the folder must not hold photos from an earlier call.
        if (i >= distinct) fs::copy_file(folder / ("photo-" + std::to_string(i % distinct) + ".jpg"), path);
        paths.push_back(path);
    }
    return paths;
}

// One library holding `paths`, each file its own asset, as a scan would leave them.
void register_files(const std::string& sqlite_path, const fs::path& root, const std::vector<fs::path>& paths) {
    auto connection = need(quistal::db::Connection::open(sqlite_path), "open catalogue");
    // One transaction covers all inserts, so SQLite does not commit once per row, and a failure on
    // the way leaves no partly filled catalogue.
    auto transaction = need(quistal::db::Transaction::begin(connection), "begin");
    need(connection.execute("INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
                            "VALUES ('library-bench', 'Bench', ?1, 'active', datetime('now'), datetime('now'))",
                            {root.string()}),
         "add library");
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string asset = "asset-" + std::to_string(i);
        need(connection.execute("INSERT INTO assets (id, file_name, extension, first_seen_at, last_seen_at, status) "
                                "VALUES (?1, ?2, 'jpg', datetime('now'), datetime('now'), 'discovered')",
                                {asset, paths[i].filename().string()}),
             "add asset");
        // The location refers to the library and the asset by id, so it comes after both. The path
        // stored here is the full path of the photo.
        need(connection.execute("INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, "
                                "first_seen_at, last_seen_at) VALUES (?1, ?2, 'library-bench', ?3, 1, "
                                "datetime('now'), datetime('now'))",
                                {"location-" + std::to_string(i), asset, paths[i].string()}),
             "add location");
    }
    need(transaction.commit(), "commit");
}

// The encoder's input for each file, built the way the runner builds it.
std::vector<std::vector<float>> build_tensors(const std::vector<fs::path>& paths) {
    // Default settings decide the size and scaling. They must yield 3 x 224 x 224 = 150528 values
    // per image, because ort_images_per_second passes that fixed shape.
    const quistal::model_runner::PreprocessingSettings settings;
    std::vector<std::vector<float>> tensors;
    for (const fs::path& path : paths) {
        auto file = need(quistal::image::ImageFile::open(path), "open photo");
        const auto format = need(file.detect_format(), "detect format");
        const auto decoded = need(file.decode(format), "decode photo");
        const auto resized = quistal::image::resize_triangle(
            decoded, quistal::image::PixelSize{settings.image_width, settings.image_height});
        tensors.push_back(quistal::model_runner::image_tensor_values(resized, settings));
    }
    return tensors;
}

// ONNX Runtime alone: default session options, one input tensor over each prepared buffer.
double ort_images_per_second(const fs::path& model, std::vector<std::vector<float>>& tensors) {
    // Declared before the session so that it is destroyed after it; a session needs its
    // environment for as long as it lives.
    Ort::Env environment(ORT_LOGGING_LEVEL_WARNING, "bench");
    Ort::Session session(environment, model.c_str(), Ort::SessionOptions{});
    Ort::AllocatorWithDefaultOptions allocator;
    // The returned name is owned by a temporary, so it is copied into a string that outlives every
    // Run call.
    const std::string input = session.GetInputNameAllocated(0, allocator).get();
    const char* input_names[] = {input.c_str()};
    const char* output_names[] = {"embedding"};
    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const std::int64_t shape[] = {1, 3, 224, 224};
    const auto run_one = [&](std::vector<float>& values) {
        // The tensor only points into `values` and copies nothing, so the buffer must stay alive
        // until Run returns. CreateTensor wants a non-const pointer, which is why the tensors are
        // not passed as const.
        Ort::Value tensor = Ort::Value::CreateTensor<float>(memory, values.data(), values.size(), shape, 4);
        auto outputs = session.Run(Ort::RunOptions{nullptr}, input_names, &tensor, 1, output_names, 1);
        // Checked on each run, so a model with another output size stops the benchmark instead of
        // giving a rate that cannot be compared.
        if (outputs.size() != 1 || outputs[0].GetTensorTypeAndShapeInfo().GetElementCount() != 768) {
            die("unexpected encoder output");
        }
    };
    run_one(tensors.front());  // the first run sets up the session's buffers
    const auto start = Clock::now();
    for (auto& values : tensors) run_one(values);
    return static_cast<double>(tensors.size()) / seconds_since(start);
}

// Encodes the files one after another from their paths, with results dropped and only errors
// checked. `paths` must not be empty, since the first file also serves as the warm-up.
double runner_images_per_second(const std::vector<quistal::models::ModelProfile>& profiles,
                                const std::string& models_dir, const std::vector<fs::path>& paths) {
    auto built = quistal::model_runner::build_runner(profiles, kProfile, "cpu", models_dir);
    // The status is checked before `runner` is used, and its reason becomes the error message.
    if (!built.status.available) die("runner not ready: " + built.status.reason);
    // Kept outside the timing, like the first run in ort_images_per_second, so that one-time setup
    // counts in neither rate.
    need(built.runner->encode_image(paths.front().string()), "warm-up");
    const auto start = Clock::now();
    for (const fs::path& path : paths) need(built.runner->encode_image(path.string()), "encode");
    return static_cast<double>(paths.size()) / seconds_since(start);
}

// Measures three layers over the same photos and encoder: inference alone, then with decoding and
// resizing, then the full run with catalogue and store. The differences between neighbouring
// layers give the cost of each part.
void embedding_bench(const fs::path& root, int count) {
    std::printf("(a) embedding run: %d generated 640x480 JPEG photos, synthetic encoder (~1.4 GFLOP/image)\n", count);
    const auto photos = make_photos(root / "embedding-photos", PhotoSize{640, 480}, count);
    const auto status = need(quistal::db::initialize(root / "embedding-data"), "initialize catalogue");
    register_files(status.sqlite_path, root / "embedding-photos", photos);

    const fs::path encoder = quistal::embedding_testing::kTestModels / "bench" / "synthetic_image_encoder.onnx";
    quistal::embedding_testing::ModelFolder files;
    files.image_encoder = encoder;
    files.text_encoder = quistal::embedding_testing::kRunnerModels / "dim768" / "text_encoder.onnx";
    // Must come before the runner and the run, as both are given this models folder. The encoder
    // is the same file that ONNX Runtime loads directly, so the ratio compares the same network.
    quistal::embedding_testing::lay_out_model_folder(status.models_dir, kProfile, files);
    const auto profiles = quistal::model_catalog::model_profiles();

    auto tensors = build_tensors(photos);
    const double ort = ort_images_per_second(encoder, tensors);
    // Frees the prepared inputs before the next measurements. At 150528 floats of 4 bytes each,
    // 500 images take about 301 MB.
    tensors.clear();
    tensors.shrink_to_fit();
    std::printf("  ONNX Runtime alone, prepared tensors: %8.1f images/s\n", ort);

    const double runner = runner_images_per_second(profiles, status.models_dir, photos);
    std::printf("  runner alone (decode, resize, infer): %8.1f images/s\n", runner);

    // The progress reports time each image; an image whose report shows more completed results
    // than the one before also paid for a batch write.
    struct Report {
        std::uint64_t completed;
        Clock::time_point at;
    };
    std::vector<Report> reports;
    // Room is set aside beforehand so that growing the vector does not fall into the timed run, as
    // long as there are no more than count + 1 reports.
    reports.reserve(static_cast<std::size_t>(count) + 1);
    quistal::indexing::EmbeddingControl control;
    const auto started = control.begin_run();
    const auto start = Clock::now();
    const auto summary = need(quistal::embedding_indexer::index_missing_image_embeddings_with_control(
                                  status.sqlite_path, profiles, kProfile, "cpu", status.models_dir,
                                  status.vector_store_dir, "Recent projects first", std::nullopt,
                                  [&reports](std::uint64_t, std::uint64_t completed, std::uint64_t, std::uint64_t) {
                                      reports.push_back({completed, Clock::now()});
                                  },
                                  control, started.run_id),
                              "embedding run");
    const double run = static_cast<double>(count) / seconds_since(start);
    control.finish_run(started.run_id);
    // The rate above is worked out from `count`, so it is valid only if every photo was really
    // completed; otherwise the program ends before printing it.
    if (summary.status != "completed" || summary.completed != static_cast<std::uint64_t>(count)) {
        die("embedding run ended " + summary.status);
    }
    double plain_ms = 0.0;
    double writing_ms = 0.0;
    int writes = 0;
    // Starts at 1 because an interval needs two reports; the time before the first report belongs
    // to no image here.
    for (std::size_t i = 1; i < reports.size(); ++i) {
        const double ms = std::chrono::duration<double, std::milli>(reports[i].at - reports[i - 1].at).count();
        if (reports[i].completed != reports[i - 1].completed) {
            writing_ms += ms;
            ++writes;
        } else {
            plain_ms += ms;
        }
    }
    // n reports give n - 1 intervals, and those with a batch write are taken out. For example, 501
    // reports with 10 writes leave 490 plain intervals.
    const double plain_image_ms = plain_ms / static_cast<double>(reports.size() - 1 - static_cast<std::size_t>(writes));
    std::printf("  embedding run (catalogue, store):     %8.1f images/s\n", run);
    // Rates are turned into milliseconds per image and subtracted. At 20, 16 and 15.625 images/s
    // the times are 50, 62.5 and 64 ms, so the encoder takes 50 ms, decode and resize 12.5 ms and
    // the run's own work 1.5 ms.
    std::printf("  per image: encoder %.2f ms, decode and resize %.2f ms, run's own %.2f ms\n", 1000.0 / ort,
                1000.0 / runner - 1000.0 / ort, 1000.0 / run - 1000.0 / runner);
    // An interval with a write also holds one image's ordinary work, so that is subtracted. Two
    // such intervals of 180 ms in total, with 60 ms per plain image, give 30 ms per write. With no
    // writes it prints 0 rather than dividing by zero.
    std::printf("  of the run's own: per-image catalogue steps %.2f ms, %d batch writes of %.1f ms each\n",
                plain_image_ms - 1000.0 / runner, writes,
                writes > 0 ? writing_ms / writes - plain_image_ms : 0.0);
    std::printf("  run / ONNX Runtime alone: %.3f (goal: at least 0.85)\n", run / ort);
    std::printf("  run / runner alone:       %.3f\n", run / runner);
}

void thumbnail_bench(const fs::path& root, int count) {
    std::printf("(b) thumbnail pass: %d generated 2000x1500 JPEG photos\n", count);
    const auto photos = make_photos(root / "thumbnail-photos", PhotoSize{2000, 1500}, count);
    // Both passes read the same photos, but each gets its own data folder and catalogue. With a
    // shared one the second pass would find the thumbnails of the first and have nothing missing
    // to make.
    for (const unsigned workers : {2U, 6U}) {
        const auto status =
            need(quistal::db::initialize(root / ("thumbnail-data-" + std::to_string(workers))), "initialize catalogue");
        register_files(status.sqlite_path, root / "thumbnail-photos", photos);
        DiscardingEmitter app;
        quistal::thumbnails::ThumbnailPassEnvironment environment;
        environment.processors = workers;
        const auto start = Clock::now();
        const auto counts = need(quistal::thumbnails::generate_missing_thumbnails(
                                     status.sqlite_path, status.thumbnails_dir, std::nullopt, app, environment),
                                 "thumbnail pass");
        const double rate = static_cast<double>(count) / seconds_since(start);
        // Checked before printing, because a pass that skipped photos would still be credited with
        // `count` images.
        if (counts.completed != static_cast<std::uint64_t>(count)) die("thumbnails failed");
        std::printf("  %u workers: %8.1f images/s\n", workers, rate);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // atoi returns 0 for text that is not a number, so such an argument is turned away by the
    // check below. That check also guarantees the first photo which the warm-up runs rely on.
    const int count = argc > 1 ? std::atoi(argv[1]) : 500;
    if (count < 1) die("the image count must be at least 1");
    quistal::embedding_testing::TempDir root;
    embedding_bench(root.path(), count);
    thumbnail_bench(root.path(), count);
    return 0;
}
