// The run and library commands run here on a real data folder (made by `db::initialize`), real
// image folders of PNG files, the tiny generated encoders laid out as the selected profile's
// model folder, and real run threads started through a recording application handle.
//
// `HeldAppHandle` keeps the work of spawned threads until the test releases it, so a test can
// act on a run (pause, cancel) at a known point: after the run has begun, before its thread
// has done anything.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "../catalog/catalog_fixture.h"
#include "../embedding/model_test_support.h"
#include "../support/recording_app_handle.h"
#include "catalog/ids.h"
#include "domain/app_state.h"
#include "domain/records.h"
#include "domain/run_controls.h"

namespace quistal::commands::testing {

namespace fs = std::filesystem;
using db::testing::expect_ok;

// Spawned work waits in a list until `release` hands it to the recording handle's threads.
class HeldAppHandle final : public app::AppHandle {
public:
    explicit HeldAppHandle(quistal::testing::RecordingAppHandle& target) : target_(target) {}

    void emit(const events::BackendEvent& event) noexcept override { target_.emit(event); }
    void spawn_thread(std::string_view name, std::function<void()> work) noexcept override {
        std::lock_guard lock(mutex_);
        held_.emplace_back(std::string(name), std::move(work));
    }
    // Starts every held piece of work; answers how many.
    std::size_t release() {
        std::vector<std::pair<std::string, std::function<void()>>> held;
        {
            std::lock_guard lock(mutex_);
            held = std::move(held_);
            held_.clear();
        }
        for (auto& [name, work] : held) target_.spawn_thread(name, std::move(work));
        return held.size();
    }

private:
    quistal::testing::RecordingAppHandle& target_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::function<void()>>> held_;
};

// The names of the events in arrival order ("scan_progress", ...).
inline std::vector<std::string> event_names(const std::vector<events::BackendEvent>& recorded) {
    std::vector<std::string> names;
    for (const events::BackendEvent& event : recorded) names.emplace_back(events::type_name(event));
    return names;
}

// The names with each run of repeats collapsed to one, for checking an order of phases.
inline std::vector<std::string> event_phases(const std::vector<events::BackendEvent>& recorded) {
    std::vector<std::string> phases;
    for (std::string& name : event_names(recorded)) {
        if (phases.empty() || phases.back() != name) phases.push_back(std::move(name));
    }
    return phases;
}

class RunCommandTest : public db::testing::CatalogTest {
protected:
    // A folder with `count` small PNG images of different patterns; answers its path.
    fs::path make_image_folder(const std::string& name, int count, std::uint32_t side = 24) {
        const fs::path folder = folder_.path() / name;
        fs::create_directories(folder);
        for (int i = 0; i < count; ++i) {
            std::vector<std::uint8_t> pixels = embedding_testing::pattern_pixels(side, side, 3);
            for (std::size_t p = 0; p < pixels.size(); ++p) pixels[p] = static_cast<std::uint8_t>(pixels[p] + i * 37 + p % 7);
            embedding_testing::write_png(folder / ("photo-" + std::to_string(i) + ".png"), side, side, 3, pixels);
        }
        return folder;
    }

    // The tiny encoders as the model folder of the selected profile.
    void install_models(const std::string& profile_id = "siglip2_base") {
        const fs::path models = embedding_testing::kRunnerModels / "dim768";
        embedding_testing::ModelFolder files;
        files.image_encoder = models / "image_encoder.onnx";
        files.text_encoder = models / "text_encoder.onnx";
        embedding_testing::lay_out_model_folder(status_.models_dir, profile_id, files);
    }

    std::string scan_job_status(const std::string& library_id) {
        return text_of("SELECT status FROM index_jobs WHERE id = ?1", {db::scan_job_id(library_id)}).value_or("");
    }

    std::int64_t count_of(const std::string& sql, std::initializer_list<db::Param> values = {}) {
        return integer_of(sql, values);
    }

    bool wait_for_runs() { return app_.wait_for_threads(); }

    state::AppState state_;
    indexing::IndexingControl scan_control_;
    indexing::EmbeddingControl embedding_control_;
    // Declared last: destroyed first, waiting for every thread it started.
    quistal::testing::RecordingAppHandle app_;
};

}  // namespace quistal::commands::testing
