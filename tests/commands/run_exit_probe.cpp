// A process that ends while runs are active: it catalogues a folder of images, starts an
// embedding run over them and, once that has embedded its first image, a scan of a large folder;
// then it ends the way every driver does: it stops the runs, then returns from main. Its events
// go to standard output, one JSON line each, written without the C library's buffers so that
// lines sent while the process exits are not lost or written into a closed stream.
//
// Usage: run_exit_probe DATA_FOLDER
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>

#include "../embedding/model_test_support.h"
#include "catalog/initialize.h"
#include "commands/embedding_runs.h"
#include "commands/library_commands.h"
#include "domain/run_threads.h"
#include "commands/scan_runs.h"
#include "domain/app_handle.h"

namespace {

namespace fs = std::filesystem;
using namespace quistal;

class PrintingAppHandle final : public app::AppHandle {
public:
    void emit(const events::BackendEvent& event) noexcept override {
        try {
            const std::string line = events::to_json(event) + "\n";
            (void)::write(STDOUT_FILENO, line.data(), line.size());
        } catch (...) {
        }
        if (std::holds_alternative<events::EmbeddingProgress>(event)) {
            const std::lock_guard lock(mutex_);
            embedding_progressed_ = true;
            progressed_.notify_all();
        }
    }
    // Waits until the embedding run has reported its first image.
    void wait_for_embedding_progress() {
        std::unique_lock lock(mutex_);
        progressed_.wait(lock, [&] { return embedding_progressed_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable progressed_;
    bool embedding_progressed_ = false;
};

int fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: run_exit_probe DATA_FOLDER");
    const fs::path root = argv[1];
    auto status = db::initialize(root / "data");
    if (!status) return fail(status.error());

    const fs::path images = root / "images";
    fs::create_directories(images);
    for (int i = 0; i < 120; ++i) {
        std::vector<std::uint8_t> pixels = embedding_testing::pattern_pixels(24, 24, 3);
        for (std::uint8_t& sample : pixels) sample = static_cast<std::uint8_t>(sample + i * 7);
        embedding_testing::write_png(images / ("photo-" + std::to_string(i) + ".png"), 24, 24, 3, pixels);
    }
    const fs::path listed = root / "listed";
    fs::create_directories(listed);
    for (int i = 0; i < 20'000; ++i) std::ofstream(listed / ("f" + std::to_string(i) + ".jpg")) << "x";
    embedding_testing::ModelFolder files;
    files.image_encoder = embedding_testing::kRunnerModels / "dim768" / "image_encoder.onnx";
    files.text_encoder = embedding_testing::kRunnerModels / "dim768" / "text_encoder.onnx";
    embedding_testing::lay_out_model_folder(status->models_dir, "siglip2_base", files);

    // What the runs borrow lives as long as the process, as in the application.
    auto* app = new PrintingAppHandle();
    auto* state = new state::AppState();
    const indexing::IndexingControl scan_control;
    const indexing::EmbeddingControl embedding_control;

    auto chosen = commands::library_choose_folders({images.string()}, {}, *state, *status);
    if (!chosen) return fail(chosen.error());
    if (auto started = commands::indexing_start(std::nullopt, *app, *state, *status, scan_control); !started) {
        return fail(started.error());
    }
    indexing::wait_for_idle_runs();

    chosen = commands::library_choose_folders({listed.string()}, {}, *state, *status);
    if (!chosen) return fail(chosen.error());
    if (commands::start_embedding_run(*app, *status, *state, embedding_control).status != "running") {
        return fail("the embedding run did not start");
    }
    app->wait_for_embedding_progress();
    if (auto started = commands::indexing_start(std::vector<std::string>{chosen->back().id}, *app, *state, *status,
                                                scan_control);
        !started) {
        return fail(started.error());
    }
    const std::string marker = "exiting with " + std::to_string(indexing::active_run_threads()) + " runs\n";
    (void)::write(STDOUT_FILENO, marker.data(), marker.size());
    return indexing::stop_runs_for_exit(indexing::kExitStopTimeout) ? 0 : 3;
}
