/*
 * Follows one selection held in the app state through the runtime probe. The same state and models
 * root are used from start to end, so each step builds on the last: nothing installed, files
 * installed, another provider, another profile. After most steps the yes-or-no answer is checked
 * next to the full status.
 */
#include "embedding/runtime_readiness.h"

#include <gtest/gtest.h>

#include "model_test_support.h"

namespace quistal::model_runner {
namespace {

using embedding_testing::kRunnerModels;
using embedding_testing::lay_out_model_folder;
using embedding_testing::ModelFolder;
using embedding_testing::TempDir;

TEST(SelectedRuntime, FollowsTheStatesSelectionAndTheInstalledFiles) {
    TempDir models;
    state::AppState app_state;
    const std::string models_dir = models.path().string();

    models::ModelRuntimeStatus status = probe_selected_runtime(app_state, models_dir);
    EXPECT_EQ(status.selectedProfileId, "siglip2_base");
    EXPECT_EQ(status.status, "model_files_missing");
    EXPECT_FALSE(selected_runtime_ready(app_state, models_dir));

    // The catalogue gives this profile dimension 768, hence the encoders from the dim768 folder.
    ModelFolder files;
    files.image_encoder = kRunnerModels / "dim768" / "image_encoder.onnx";
    files.text_encoder = kRunnerModels / "dim768" / "text_encoder.onnx";
    lay_out_model_folder(models.path(), "siglip2_base", files);
    EXPECT_EQ(probe_selected_runtime(app_state, models_dir).status, "ready");
    EXPECT_TRUE(selected_runtime_ready(app_state, models_dir));

    // The installed files stay in place, so the provider alone turns readiness off.
    app_state.adopt_runtime_settings("siglip2_base", "cuda");
    status = probe_selected_runtime(app_state, models_dir);
    EXPECT_EQ(status.status, "provider_unavailable");
    EXPECT_EQ(status.runtimeProviderId, "cuda");
    EXPECT_FALSE(selected_runtime_ready(app_state, models_dir));

    app_state.adopt_runtime_settings("nomic_v15", "cpu");
    status = probe_selected_runtime(app_state, models_dir);
    EXPECT_EQ(status.selectedProfileId, "nomic_v15");
    EXPECT_EQ(status.status, "model_files_missing");
}

}  // namespace
}  // namespace quistal::model_runner
