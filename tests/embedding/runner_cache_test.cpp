// The runner cache hands a runner out again only while everything it was built from is the
// same: the profile record, the provider, the models folder and every model file's version. A
// build in progress holds up no lookup, and callers that need the same runner meanwhile share it.
#include "embedding/runner_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "embedding/model_assets.h"
#include "held_runner_builds.h"
#include "model_test_support.h"

namespace quistal::model_runner {
namespace {

namespace fs = std::filesystem;
using embedding_testing::kRunnerModels;
using embedding_testing::lay_out_model_folder;
using embedding_testing::local_profile;
using embedding_testing::ModelFolder;
using testing::HeldBuilds;

// Members are destroyed in reverse order, so the cache goes before the models folder that its
// runners were loaded from. Keep cache_ declared last.
class RunnerCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        profiles_ = {local_profile("first", {"image", "text"}), local_profile("second", {"image", "text"})};
        // Both profiles start with the 768-dimension encoders, so a length of 512 later can only
        // come from a replaced file.
        for (const char* id : {"first", "second"}) lay_out_model_folder(models_.path(), id, folder(768));
    }

    static ModelFolder folder(int dimension) {
        ModelFolder files;
        const fs::path models = kRunnerModels / ("dim" + std::to_string(dimension));
        files.image_encoder = models / "image_encoder.onnx";
        files.text_encoder = models / "text_encoder.onnx";
        return files;
    }

    // Asks model_dir_for for the folder instead of joining the names here, so the tests touch the
    // files in the folder which that function gives for the profile.
    [[nodiscard]] fs::path file(const std::string& profile, const char* name) const {
        return model_assets::model_dir_for(models_.path(), profile) / name;
    }

    SharedRunner take(const std::string& profile = "first", const std::string& provider = "cpu") {
        return cache_.runner_for(profiles_, profile, provider, models_.path().string());
    }

    // The length of the vector the runner gives a query.
    static std::size_t text_dimension(const SharedRunner& taken) {
        // EXPECT is used because ASSERT cannot return from a function with a result. A failed
        // encode gives 0, which then fails the caller's comparison with 512 or 768 as well.
        EXPECT_TRUE(taken.status.available) << taken.status.reason;
        const auto output = taken.runner->encode_text("a photo of the cat");
        EXPECT_TRUE(output.has_value()) << output.error();
        return output ? output->vector.size() : 0;
    }

    embedding_testing::TempDir models_;
    std::vector<models::ModelProfile> profiles_;
    RunnerCache cache_;
};

TEST_F(RunnerCacheTest, TheSameStateGetsTheSameRunnerWithAFreshStatus) {
    const SharedRunner first = take();
    const SharedRunner again = take();
    EXPECT_EQ(again.runner, first.runner);
    EXPECT_EQ(cache_.builds(), 1U);
    // This runner is built directly, outside the cache, so it does not add to cache_.builds().
    EXPECT_EQ(again.status, build_runner(profiles_, "first", "cpu", models_.path().string()).status);
    EXPECT_EQ(text_dimension(again), 768U);
}

TEST_F(RunnerCacheTest, AModelFileReplacedOnDiskIsLoadedByTheNextCall) {
    const SharedRunner before = take();
    ASSERT_EQ(text_dimension(before), 768U);

    // Replaced by rename, as an installer does.
    const fs::path staged = models_.path() / "staged.onnx";
    // Staged inside the models folder so that the rename stays on one file system, where it swaps
    // the whole file in a single step.
    fs::copy_file(kRunnerModels / "dim512" / "text_encoder.onnx", staged);
    fs::rename(staged, file("first", "text_encoder.onnx"));
    const SharedRunner renamed = take();
    EXPECT_NE(renamed.runner, before.runner);
    EXPECT_EQ(text_dimension(renamed), 512U);
    EXPECT_EQ(text_dimension(before), 768U) << "a runner in use keeps working";

    // Rewritten in place.
    fs::copy_file(kRunnerModels / "dim768" / "text_encoder.onnx", file("first", "text_encoder.onnx"),
                  fs::copy_options::overwrite_existing);
    const SharedRunner rewritten = take();
    EXPECT_NE(rewritten.runner, renamed.runner);
    EXPECT_EQ(text_dimension(rewritten), 768U);
    // One build each for before, renamed and rewritten. Going back to a 768-dimension encoder does
    // not bring the first runner back.
    EXPECT_EQ(cache_.builds(), 3U);

    // A file gone: the profile is not ready, and the held runner is not handed out.
    fs::remove(file("first", "tokenizer.json"));
    const SharedRunner missing = take();
    EXPECT_FALSE(missing.status.available);
    EXPECT_EQ(missing.status.status, kStatusModelFilesMissing);
    // Even an unavailable result carries a runner that can be called: it answers with the reason
    // as an error, so callers need no separate path for a null runner.
    const auto failed = missing.runner->encode_text("a photo");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), kReasonModelFilesMissing);
}

TEST_F(RunnerCacheTest, SettingsChangesGetTheRunnerOfTheNewSettings) {
    const SharedRunner first = take("first");

    const SharedRunner other_provider = take("first", "gpu");
    EXPECT_FALSE(other_provider.status.available);
    EXPECT_EQ(other_provider.status.status, kStatusProviderUnavailable);

    const SharedRunner second = take("second");
    EXPECT_NE(second.runner, first.runner);
    EXPECT_EQ(take("first").runner, first.runner) << "the two most recent runners are kept";
    // Only "first" and "second" were built. The "gpu" request added no build and did not push
    // "first" out of the cache.
    EXPECT_EQ(cache_.builds(), 2U);

    // The profile record itself changed (another dimension to check the output against).
    profiles_[0].embeddingDim = 512;
    const SharedRunner changed = take("first");
    EXPECT_NE(changed.runner, first.runner);
    EXPECT_EQ(cache_.builds(), 3U);
    // The files still give 768 numbers while the record now says 512, so encoding has to fail. The
    // earlier runner would not have noticed the new record.
    const auto mismatch = changed.runner->encode_text("a photo");
    EXPECT_FALSE(mismatch.has_value()) << "the new runner checks the new dimension";

    cache_.clear();
    EXPECT_NE(take("first").runner, changed.runner);
    // Four builds: "first", "second", "first" with the changed record, and "first" again after
    // clear().
    EXPECT_EQ(cache_.builds(), 4U);
}

TEST_F(RunnerCacheTest, ABuildInProgressHoldsUpNoLookupAndIsSharedByTheCallersThatNeedItsRunner) {
    // Builds made through held stop at its gate until the release below, which gives the test a
    // stretch of time in which a build is certain to be running.
    HeldBuilds held;
    RunnerCache cache(2, held.build());
    const RunnerRequest first{profiles_, "first", "cpu", models_.path().string()};
    auto building = std::async(std::launch::async, [&] { return cache.runner_for(first); });
    // Without this wait the lookups could run before the build had started and would prove
    // nothing.
    held.wait_until_begun(1);

    // Looked up while the build is held: answered at once, whichever runner is asked for.
    auto looked_up = std::async(std::launch::async, [&] {
        return std::pair(cache.held_runner(first).has_value(), cache.held_runner({profiles_, "first", "gpu", models_.path().string()}));
    });
    // Ten seconds is only an upper limit: wait_for returns as soon as the lookups are done.
    const bool answered = looked_up.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Must not become an ASSERT. Returning here would leave the gate shut, and the futures from
    // std::async wait for their threads when destroyed.
    EXPECT_TRUE(answered) << "a lookup waited for the build";
    // Signals that the second caller's thread is running. Whether it then joins the build or
    // arrives after it has finished, it must get the same runner, so the checks below hold in both
    // orders.
    std::promise<void> asking;
    auto waiting = std::async(std::launch::async, [&] {
        asking.set_value();
        return cache.runner_for(first);
    });
    asking.get_future().wait();
    held.gate.release();

    const auto [first_held, other_provider] = looked_up.get();
    EXPECT_FALSE(first_held) << "a runner still being built is not held";
    ASSERT_TRUE(other_provider.has_value()) << "a profile that is not ready needs no build";
    EXPECT_EQ(other_provider->status.status, kStatusProviderUnavailable);
    const SharedRunner built = building.get();
    EXPECT_EQ(waiting.get().runner, built.runner);
    // Two callers asked for the runner, yet only one build was made.
    EXPECT_EQ(cache.builds(), 1U);
    EXPECT_EQ(text_dimension(built), 768U);
    const auto now_held = cache.held_runner(first);
    ASSERT_TRUE(now_held.has_value());
    EXPECT_EQ(now_held->runner, built.runner);
}

TEST_F(RunnerCacheTest, WhatABuildThrowsReachesItsCallerAndTheNextCallBuildsAgain) {
    // Captured by reference, so it is declared before the cache whose build function uses it.
    int calls = 0;
    RunnerCache cache(2, [&](const std::vector<models::ModelProfile>& profiles, const std::string& profile_id,
                             const std::string& provider_id, const std::string& models_dir) -> BuiltRunner {
        // The count goes up before the throw, so the second call sees 2 and takes the real build.
        if (++calls == 1) throw std::runtime_error("out of memory while loading");
        return build_runner(profiles, profile_id, provider_id, models_dir);
    });
    const RunnerRequest first{profiles_, "first", "cpu", models_.path().string()};
    EXPECT_THROW((void)cache.runner_for(first), std::runtime_error);
    // A failed build must leave no entry behind, or later callers would be handed something that
    // was never built.
    EXPECT_FALSE(cache.held_runner(first).has_value());
    EXPECT_EQ(text_dimension(cache.runner_for(first)), 768U);
    EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace quistal::model_runner
