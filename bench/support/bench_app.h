// What the benchmarks that drive the command table share: a data folder laid out with the
// generated test encoders, an application handle like the shell's (detached threads) that lets
// the driver wait for the first end of a scan, and the command table over them.
//
// Failures end the benchmark with a message on standard error (bench_fail). Needs the include
// folder tests/embedding (model_test_support.h).
#pragma once

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <variant>

#include "bench_library.h"
#include "catalog/initialize.h"
#include "commands/command_table.h"
#include "commands/managed_objects.h"
#include "domain/app_handle.h"
#include "domain/run_controls.h"
#include "model_test_support.h"

namespace quistal::bench {

// Initialises the catalogue in `folder` and lays out the profile's models: `image_encoder` and
// the tiny 768-wide text encoder.
inline models::DatabaseStatus data_folder_with_models(const char* benchmark, const std::filesystem::path& folder,
                                                      const char* profile,
                                                      const std::filesystem::path& image_encoder) {
    auto status = db::initialize(folder);
    if (!status) bench_fail(benchmark, "initialize catalogue: " + status.error());
    embedding_testing::ModelFolder files;
    files.image_encoder = image_encoder;
    files.text_encoder = embedding_testing::kRunnerModels / "dim768" / "text_encoder.onnx";
    embedding_testing::lay_out_model_folder(status->models_dir, profile, files);
    return *status;
}

class ScanWaitingAppHandle final : public app::AppHandle {
public:
    void emit(const events::BackendEvent& event) noexcept override {
        if (!std::holds_alternative<events::ScanCompleted>(event)) return;
        const std::lock_guard lock(mutex_);
        ++scans_completed_;
        changed_.notify_all();
    }
    // Waits until `count` scans have ended since the handle was made.
    void wait_for_scan_completed(int count = 1) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return scans_completed_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int scans_completed_ = 0;
};

// `text` as a JSON string.
inline std::string json_text(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The arguments of "library_choose_folders" as the page sends them; `paths` holds the JSON texts
// of the paths, separated by commas.
inline std::string choose_folders_payload(const std::string& paths) {
    return R"({"paths":[)" + paths +
           R"(],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false}})";
}

// The command table over the data folder of `status`, set up as the application sets it up (with
// `builds`, searches whose runner is not built yet wait off the command thread). It and what it
// uses live for the rest of the process, as the application's do.
inline const commands::CommandTable& command_table(app::AppHandle& app, const models::DatabaseStatus& status,
                                                   commands::RunnerBuilds* builds = nullptr) {
    auto* managed = new commands::ManagedObjects();
    managed->manage_app_state();
    managed->manage(status);
    managed->manage(indexing::IndexingControl());
    managed->manage(indexing::EmbeddingControl());
    return *new commands::CommandTable(app, *managed, builds);
}

}  // namespace quistal::bench
