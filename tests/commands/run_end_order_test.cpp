// A run's gate is open again by the time its end is reported: a page that answers the end event
// by starting a new run must find no run active. Checked on the thread that reports the end, at
// the moment it does, for the scan and the embedding thread, after a run and after a failure.
#include <gtest/gtest.h>

#include <mutex>
#include <variant>

#include "commands/embedding_runs.h"
#include "commands/library_commands.h"
#include "commands/scan_runs.h"
#include "run_fixture.h"

namespace quistal::commands::testing {
namespace {

// Calls `at_end` on the emitting thread before passing an end event on (a "scan_completed",
// "embedding_completed" or "job_error"), and keeps its answers: whether a new run could begin.
class EndObservingAppHandle final : public app::AppHandle {
public:
    EndObservingAppHandle(quistal::testing::RecordingAppHandle& target, std::function<bool()> at_end)
        : target_(target), at_end_(std::move(at_end)) {}

    void emit(const events::BackendEvent& event) noexcept override {
        if (std::holds_alternative<events::ScanCompleted>(event) ||
            std::holds_alternative<events::EmbeddingCompleted>(event) ||
            std::holds_alternative<events::JobError>(event)) {
            const bool open = at_end_();
            const std::lock_guard lock(mutex_);
            gate_open_.push_back(open);
        }
        target_.emit(event);
    }
    void spawn_thread(std::string_view name, std::function<void()> work) noexcept override {
        target_.spawn_thread(name, std::move(work));
    }

    std::vector<bool> gate_open_at_each_end() const {
        const std::lock_guard lock(mutex_);
        return gate_open_;
    }

private:
    quistal::testing::RecordingAppHandle& target_;
    std::function<bool()> at_end_;
    mutable std::mutex mutex_;
    std::vector<bool> gate_open_;
};

class RunEndOrderTest : public RunCommandTest {
protected:
    void SetUp() override {
        RunCommandTest::SetUp();
        expect_ok(library_choose_folders({make_image_folder("shoots", 2).string()}, {}, state_, status_));
    }
};

TEST_F(RunEndOrderTest, ScanThreadOpensItsGateBeforeReportingTheEnd) {
    EndObservingAppHandle app(app_, [this] { return !scan_control_.is_running(); });
    expect_ok(indexing_start(std::nullopt, app, state_, status_, scan_control_));
    ASSERT_TRUE(wait_for_runs());
    // The scan's end, then the end of the thumbnail pass it started.
    EXPECT_EQ(event_names(app_.events()).back(), "scan_completed");
    EXPECT_EQ(app.gate_open_at_each_end(), (std::vector<bool>{true, true}));

    // A scan that fails as a whole reports its "job_error" with the gate open too.
    EndObservingAppHandle failing(app_, [this] { return !scan_control_.is_running(); });
    exec("DROP TABLE asset_locations");
    expect_ok(indexing_start(std::nullopt, failing, state_, status_, scan_control_));
    ASSERT_TRUE(wait_for_runs());
    EXPECT_EQ(event_names(app_.events()).back(), "job_error");
    EXPECT_EQ(failing.gate_open_at_each_end(), (std::vector<bool>{true}));
}

TEST_F(RunEndOrderTest, EmbeddingThreadOpensItsGateBeforeReportingTheEnd) {
    expect_ok(indexing_start(std::nullopt, app_, state_, status_, scan_control_));
    ASSERT_TRUE(wait_for_runs());
    install_models();
    // What a page does on the end event: ask for a new run (and let it end at once here).
    const auto new_run_begins = [this] {
        const indexing::RunStart next = embedding_control_.begin_run();
        if (next.started) embedding_control_.finish_run(next.run_id);
        return next.started;
    };

    EndObservingAppHandle app(app_, new_run_begins);
    start_embedding_run(app, status_, state_, embedding_control_);
    ASSERT_TRUE(wait_for_runs());
    ASSERT_EQ(app_.events_of<events::EmbeddingCompleted>().back().summary.status, "completed");
    EXPECT_EQ(app.gate_open_at_each_end(), (std::vector<bool>{true}));

    // A run that fails as a whole: its "job_error" and its "error" summary.
    EndObservingAppHandle failing(app_, new_run_begins);
    models::DatabaseStatus broken = status_;
    broken.sqlite_path = (folder_.path() / "absent" / "catalog.db").string();
    start_embedding_run(failing, broken, state_, embedding_control_);
    ASSERT_TRUE(wait_for_runs());
    ASSERT_EQ(app_.events_of<events::EmbeddingCompleted>().back().summary.status, "error");
    EXPECT_EQ(failing.gate_open_at_each_end(), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace quistal::commands::testing
