// Real runner builds that a test holds at a gate once they have begun, and counts: a build in
// progress for as long as the test needs one.
//
// Threads: `build()`'s function runs on the building threads; the rest on the test's.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "../support/thread_gate.h"
#include "embedding/runner_cache.h"

namespace quistal::model_runner::testing {

class HeldBuilds {
public:
    HeldBuilds() { gate.hold(); }

    [[nodiscard]] RunnerBuild build() {
        return [this](const std::vector<models::ModelProfile>& profiles, const std::string& profile_id,
                      const std::string& provider_id, const std::string& models_dir) {
            {
                const std::lock_guard lock(mutex_);
                ++begun_;
            }
            changed_.notify_all();
            gate.pass();
            return build_runner(profiles, profile_id, provider_id, models_dir);
        };
    }

    void wait_until_begun(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return begun_ >= count; });
    }

    [[nodiscard]] int begun() {
        const std::lock_guard lock(mutex_);
        return begun_;
    }

    test_support::ThreadGate gate;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int begun_ = 0;
};

}  // namespace quistal::model_runner::testing
