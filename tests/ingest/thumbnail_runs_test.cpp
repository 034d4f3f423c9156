// Thumbnail passes as runs over a real catalogue and real image files, on real run threads: one
// pass at a time per catalogue, asks folded into one follow-up pass, and whose failure is
// reported. A render held at a gate keeps a pass running while the test asks for more.
#include "ingest/thumbnail_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "../support/recording_app_handle.h"
#include "domain/run_threads.h"
#include "thumbnail_catalog_fixture.h"

namespace quistal::thumbnails {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kCommandJob = "thumbnail";

// The real render, each call held until the gate opens; counts the calls in flight and their peak.
class RenderGate {
public:
    RenderThumbnail render() {
        return [this](const fs::path& source, const fs::path& destination) {
            {
                std::unique_lock lock(mutex_);
                peak_ = std::max(peak_, ++in_flight_);
                changed_.notify_all();
                changed_.wait(lock, [&] { return open_; });
            }
            auto rendered = generate_thumbnail(source, destination);
            const std::lock_guard lock(mutex_);
            --in_flight_;
            return rendered;
        };
    }

    bool wait_for_in_flight(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return in_flight_ >= count; });
    }

    void open() {
        const std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    int peak() const {
        const std::lock_guard lock(mutex_);
        return peak_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    int in_flight_ = 0;
    int peak_ = 0;
};

class ThumbnailRuns : public testing::ThumbnailCatalogTest {
protected:
    void add_image(int i) { ThumbnailCatalogTest::add_image(i, "image-" + std::to_string(i) + ".png"); }

    ThumbnailPassAsk ask(std::optional<std::string> failure_job_id, ThumbnailPassEnvironment environment = {}) {
        return ThumbnailPassAsk{.sqlite_path = sqlite_path(),
                                .thumbnails_dir = status_.thumbnails_dir,
                                .priority_strategy = "Recent projects first",
                                .failure_job_id = std::move(failure_job_id),
                                .environment = std::move(environment)};
    }

    // A pass over the images added so far, held at `gate` with every worker in a render.
    void start_held_pass(RenderGate& gate, std::optional<std::string> failure_job_id, int workers) {
        ThumbnailPassEnvironment environment;
        environment.processors = 2;
        environment.render = gate.render();
        request_thumbnail_pass(app_, state_, ask(std::move(failure_job_id), std::move(environment)));
        ASSERT_TRUE(gate.wait_for_in_flight(workers));
    }

    std::size_t count_of_scan_completed() const { return app_.events_of<events::ScanCompleted>().size(); }

    state::AppState state_;
    // Declared last: destroyed first, waiting for every thread it started.
    quistal::testing::RecordingAppHandle app_;
};

TEST_F(ThumbnailRuns, AsksDuringAPassMakeOneFollowUpPassThatMakesWhatWasAddedMeanwhile) {
    add_image(1);
    add_image(2);
    RenderGate gate;
    start_held_pass(gate, kCommandJob, 2);

    // While it runs: a new image is catalogued, the watcher's rescans and a retry ask for passes.
    add_image(3);
    for (const std::optional<std::string>& job : {std::optional<std::string>(), std::optional<std::string>(kCommandJob),
                                                  std::optional<std::string>(), std::optional<std::string>()}) {
        request_thumbnail_pass(app_, state_, ask(job));
    }
    gate.open();
    // Never idle between a pass and its follow-up: once this returns, both have ended.
    indexing::wait_for_idle_runs();

    EXPECT_EQ(gate.peak(), 2);  // one pool of two workers at a time
    EXPECT_THAT(app_.events_of<events::ThumbnailProgress>(),
                ElementsAre(events::ThumbnailProgress{2, 0}, events::ThumbnailProgress{1, 0}));
    EXPECT_EQ(count_of_scan_completed(), 2U);
    EXPECT_EQ(app_.thread_names(), (std::vector<std::string>{"quistal-thumbs", "quistal-thumbs"}));
    EXPECT_EQ(text_of("SELECT status FROM thumbnails WHERE asset_id = ?1", {asset(3)}), "ready");
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM thumbnails WHERE status = 'ready'"), 3);
    EXPECT_TRUE(app_.events_of<events::JobError>().empty());

    // Idle again: the next ask starts a pass at once.
    add_image(4);
    request_thumbnail_pass(app_, state_, ask(std::nullopt));
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_EQ(app_.events_of<events::ThumbnailProgress>().back(), (events::ThumbnailProgress{1, 0}));
}

// The follow-up fails (its thumbnails folder cannot be made); whether that is reported depends on
// the asks it serves, not on who asked for the pass that ran before it.
TEST_F(ThumbnailRuns, AFollowUpReportsItsFailureWhenACommandAskedForIt) {
    struct Case {
        const char* what;
        std::optional<std::string> running;
        std::vector<std::optional<std::string>> asks;
        bool reported;
    };
    const std::optional<std::string> watcher;
    const Case cases[] = {
        {"watcher pass, then a retry", watcher, {kCommandJob}, true},
        {"a retry, then watcher rescans", watcher, {kCommandJob, watcher, watcher}, true},
        {"scan's pass, then watcher rescans", kCommandJob, {watcher, watcher}, false},
    };
    const fs::path blocker = folder_.path() / "a-file";
    testing::write_bytes(blocker, "x");
    int image = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        add_image(++image);
        const std::size_t errors_before = app_.events_of<events::JobError>().size();
        RenderGate gate;
        start_held_pass(gate, c.running, 1);
        for (const std::optional<std::string>& job : c.asks) {
            ThumbnailPassAsk follow_up = ask(job);
            follow_up.thumbnails_dir = blocker / "thumbs";
            request_thumbnail_pass(app_, state_, std::move(follow_up));
        }
        gate.open();
        ASSERT_TRUE(app_.wait_for_threads());

        const auto errors = app_.events_of<events::JobError>();
        ASSERT_EQ(errors.size() - errors_before, c.reported ? 1U : 0U);
        if (c.reported) {
            EXPECT_EQ(errors.back().jobId, kCommandJob);
            EXPECT_THAT(errors.back().error, HasSubstr((blocker / "thumbs").string()));
        }
        // Both passes reloaded the state, the failed one too.
        EXPECT_EQ(app_.events_of<events::ScanCompleted>().size(), 2U * static_cast<std::size_t>(image));
    }
}

TEST_F(ThumbnailRuns, APassThatThrowsIsReportedAsItsFailureAndTheNextAskStillRuns) {
    add_images(12);
    struct Case {
        const char* what;
        std::optional<std::string> job;
    };
    for (const Case& c : {Case{"command", kCommandJob}, Case{"watcher", std::nullopt}}) {
        SCOPED_TRACE(c.what);
        const std::size_t errors_before = app_.events_of<events::JobError>().size();
        ThumbnailPassEnvironment environment;
        environment.processors = 6;
        environment.render = testing::RenderWithThrowingCopy(4, std::make_shared<std::atomic<int>>(0));
        request_thumbnail_pass(app_, state_, ask(c.job, std::move(environment)));
        ASSERT_TRUE(app_.wait_for_threads());

        const auto errors = app_.events_of<events::JobError>();
        if (c.job) {
            ASSERT_EQ(errors.size(), errors_before + 1);
            EXPECT_EQ(errors.back(), (events::JobError{kCommandJob, std::nullopt, "no memory left for a worker"}));
        } else {
            EXPECT_EQ(errors.size(), errors_before);
        }
        EXPECT_TRUE(std::holds_alternative<events::ScanCompleted>(app_.events().back()));
    }

    // The catalogue is not left marked busy: a later ask makes every thumbnail.
    request_thumbnail_pass(app_, state_, ask(kCommandJob));
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_EQ(integer_of("SELECT COUNT(*) FROM thumbnails WHERE status = 'ready'"), 12);
}

}  // namespace
}  // namespace quistal::thumbnails
