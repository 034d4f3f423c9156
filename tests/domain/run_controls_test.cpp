/*
 * Checks the run gates: one run at a time may be started, paused, resumed and finished, and a
 * checkpoint holds the calling thread while that run is paused. Typed tests cover what both
 * controls share, then each control's own checkpoint is tested. A run begins with begin_run, and
 * the id it returns must be handed to finish_run; an id from an earlier run does nothing to the
 * current one. Checkpoints that may block are called through std::async, so the test thread stays
 * free to resume, cancel or finish the run while it watches the future.
 */
#include "domain/run_controls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <vector>

namespace quistal::indexing {
namespace {

using namespace std::chrono_literals;

// A checkpoint that should wait is given this long to show that it does not return; one that
// should return gets far longer, so that a slow machine does not fail a correct gate.
constexpr auto kStillBlocked = 100ms;
constexpr auto kReleased = 10s;

// False means that the call behind the future has not returned yet. Nothing is taken out of the
// future, so a test can probe it once with a short limit, release the gate, probe it again and
// then call get().
template <typename Result>
bool returned_within(std::future<Result>& future, std::chrono::milliseconds timeout) {
    return future.wait_for(timeout) == std::future_status::ready;
}

TEST(RunIds, GrowByOneAndStayAtTheLargestValue) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(next_run_id(0), 1U);
    EXPECT_EQ(next_run_id(41), 42U);
    EXPECT_EQ(next_run_id(kMax - 1), kMax);
    // The largest value maps to itself instead of wrapping to 0, the id that a refused begin_run
    // reports.
    EXPECT_EQ(next_run_id(kMax), kMax);
}

// Both gates admit one run at a time and number runs alike.
template <typename Control>
class RunGate : public ::testing::Test {};
using Controls = ::testing::Types<IndexingControl, EmbeddingControl>;
TYPED_TEST_SUITE(RunGate, Controls);

// The refused start answers with id 0 and leaves the counter alone, so the next accepted run is 2
// and not 3.
TYPED_TEST(RunGate, SecondBeginIsRefusedAndDoesNotConsumeAnId) {
    TypeParam control;
    EXPECT_EQ(control.begin_run(), (RunStart{.started = true, .run_id = 1}));
    EXPECT_EQ(control.begin_run(), (RunStart{.started = false, .run_id = 0}));
    control.finish_run(1);
    EXPECT_EQ(control.begin_run(), (RunStart{.started = true, .run_id = 2}));
}

// The answers of pause and resume tell whether there was a run to act on: false before begin_run
// and again after finish_run.
TYPED_TEST(RunGate, PauseAndResumeWhileIdleAnswerFalse) {
    TypeParam control;
    EXPECT_FALSE(control.pause());
    EXPECT_FALSE(control.resume());
    const RunStart run = control.begin_run();
    EXPECT_TRUE(control.pause());
    EXPECT_TRUE(control.resume());
    control.finish_run(run.run_id);
    EXPECT_FALSE(control.pause());
}

// The copy is taken before any run exists, yet a run begun through it blocks the original and can
// be paused from there. The state must therefore be shared between copies, not duplicated.
TYPED_TEST(RunGate, CopiesShareOneGate) {
    TypeParam control;
    TypeParam copy = control;
    EXPECT_TRUE(copy.begin_run().started);
    EXPECT_FALSE(control.begin_run().started);
    EXPECT_TRUE(control.pause());
}

// ---- IndexingControl ----

TEST(IndexingControl, PauseWhileIdleDoesNotMakeTheNextRunStartPaused) {
    IndexingControl control;
    // A refused pause must leave no flag behind. If it did, the checkpoint below would block, as
    // nothing in this test resumes the run.
    EXPECT_FALSE(control.pause());
    ASSERT_TRUE(control.begin_run().started);
    auto checkpoint = std::async(std::launch::async, [&] { control.wait_if_paused(); });
    EXPECT_TRUE(returned_within(checkpoint, kReleased));
}

TEST(IndexingControl, CheckpointWaitsWhilePausedUntilResumedFromAnotherThread) {
    IndexingControl control;
    ASSERT_TRUE(control.begin_run().started);
    ASSERT_TRUE(control.pause());
    // A future from std::async joins its thread when destroyed, so a checkpoint that is not
    // released would hang the test at the end of its scope.
    auto checkpoint = std::async(std::launch::async, [&] { control.wait_if_paused(); });
    EXPECT_FALSE(returned_within(checkpoint, kStillBlocked));
    EXPECT_TRUE(control.resume());
    EXPECT_TRUE(returned_within(checkpoint, kReleased));
}

TEST(IndexingControl, FinishingAPausedRunReleasesEveryWaiterAndTheNextRunStartsUnpaused) {
    IndexingControl control;
    const RunStart run = control.begin_run();
    ASSERT_TRUE(control.pause());
    // With three threads at the gate, finishing has to wake all of them; waking a single one would
    // leave two blocked.
    std::vector<std::future<void>> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.push_back(std::async(std::launch::async, [&] { control.wait_if_paused(); }));
    }
    EXPECT_FALSE(returned_within(waiters.front(), kStillBlocked));
    control.finish_run(run.run_id);
    for (auto& waiter : waiters) EXPECT_TRUE(returned_within(waiter, kReleased));
    EXPECT_FALSE(control.is_running());

    // The paused state belonged to the finished run. The new one has to pass its checkpoint
    // without any resume.
    ASSERT_TRUE(control.begin_run().started);
    auto checkpoint = std::async(std::launch::async, [&] { control.wait_if_paused(); });
    EXPECT_TRUE(returned_within(checkpoint, kReleased));
}

TEST(IndexingControl, FinishWithAnEarlierRunIdLeavesTheNewRunActiveAndPaused) {
    IndexingControl control;
    const RunStart first = control.begin_run();
    control.finish_run(first.run_id);
    const RunStart second = control.begin_run();
    ASSERT_EQ(second.run_id, 2U);
    ASSERT_TRUE(control.pause());

    // Run 1 is over and run 2 is active, so this late finish must neither end run 2 nor lift its
    // pause.
    control.finish_run(first.run_id);
    EXPECT_TRUE(control.is_running());
    auto checkpoint = std::async(std::launch::async, [&] { control.wait_if_paused(); });
    EXPECT_FALSE(returned_within(checkpoint, kStillBlocked));
    control.finish_run(second.run_id);
    EXPECT_TRUE(returned_within(checkpoint, kReleased));
}

TEST(IndexingControl, ReleaseHookRunsOnlyWhenTheCheckpointIsAboutToWait) {
    IndexingControl control;
    // Atomic because the hook increments it on the checkpoint's thread while the test thread reads
    // it.
    std::atomic<int> hook_calls = 0;
    const auto count_call = [&] { ++hook_calls; };

    control.wait_if_paused(count_call);  // idle
    ASSERT_TRUE(control.begin_run().started);
    control.wait_if_paused(count_call);  // running, not paused
    EXPECT_EQ(hook_calls.load(), 0);

    ASSERT_TRUE(control.pause());
    auto checkpoint = std::async(std::launch::async, [&] { control.wait_if_paused(count_call); });
    EXPECT_FALSE(returned_within(checkpoint, kStillBlocked));
    EXPECT_EQ(hook_calls.load(), 1);
    control.resume();
    EXPECT_TRUE(returned_within(checkpoint, kReleased));
    // Still 1 after the release: the hook belongs to the start of the wait and is not repeated on
    // waking.
    EXPECT_EQ(hook_calls.load(), 1);
}

// The hook calls back into the same control on the same thread. This passes only if the gate can
// take a resume while the hook runs and looks at the paused state again afterwards; otherwise the
// checkpoint would wait for a resume that has already happened.
TEST(IndexingControl, CheckpointDoesNotWaitWhenTheRunIsResumedDuringTheReleaseHook) {
    IndexingControl control;
    ASSERT_TRUE(control.begin_run().started);
    ASSERT_TRUE(control.pause());
    auto checkpoint = std::async(std::launch::async, [&] {
        control.wait_if_paused([&] { control.resume(); });
    });
    EXPECT_TRUE(returned_within(checkpoint, kReleased));
}

// ---- EmbeddingControl ----

TEST(EmbeddingControl, CheckpointAnswersStopWithoutARunAndGoOnWhileRunning) {
    EmbeddingControl control;
    // Here true means stop and false means go on. An id that is not the active run's, such as 0
    // before any run or the id of a finished one, answers stop.
    EXPECT_TRUE(control.wait_if_paused_or_cancelled(0));
    const RunStart run = control.begin_run();
    EXPECT_FALSE(control.wait_if_paused_or_cancelled(run.run_id));
    control.finish_run(run.run_id);
    EXPECT_TRUE(control.wait_if_paused_or_cancelled(run.run_id));
}

TEST(EmbeddingControl, CancelThenResumeLeavesTheRunCancelled) {
    EmbeddingControl control;
    const RunStart run = control.begin_run();
    EXPECT_TRUE(control.cancel());
    // Resume is accepted for a cancelled run, but it lifts only the pause: the checkpoint still
    // answers stop until a new run begins.
    EXPECT_TRUE(control.resume());
    EXPECT_TRUE(control.wait_if_paused_or_cancelled(run.run_id));
    // Cancelling does not end the run: only its thread does.
    EXPECT_FALSE(control.begin_run().started);
    control.finish_run(run.run_id);
    const RunStart next = control.begin_run();
    EXPECT_FALSE(control.wait_if_paused_or_cancelled(next.run_id));
}

TEST(EmbeddingControl, CancelWhileIdleDoesNotCancelTheNextRun) {
    EmbeddingControl control;
    EXPECT_FALSE(control.cancel());
    const RunStart run = control.begin_run();
    EXPECT_FALSE(control.wait_if_paused_or_cancelled(run.run_id));
}

TEST(EmbeddingControl, PausedRunWaitsUntilResumed) {
    EmbeddingControl control;
    const RunStart run = control.begin_run();
    ASSERT_TRUE(control.pause());
    auto checkpoint = std::async(std::launch::async,
                                 [&] { return control.wait_if_paused_or_cancelled(run.run_id); });
    EXPECT_FALSE(returned_within(checkpoint, kStillBlocked));
    control.resume();
    // Asserted before get(), which would otherwise block without a limit if the checkpoint were
    // still waiting.
    ASSERT_TRUE(returned_within(checkpoint, kReleased));
    EXPECT_FALSE(checkpoint.get());
}

TEST(EmbeddingControl, PausedThenCancelledRunIsWokenAndStopsWithoutAResume) {
    EmbeddingControl control;
    const RunStart run = control.begin_run();
    ASSERT_TRUE(control.pause());
    auto checkpoint = std::async(std::launch::async,
                                 [&] { return control.wait_if_paused_or_cancelled(run.run_id); });
    EXPECT_FALSE(returned_within(checkpoint, kStillBlocked));
    EXPECT_TRUE(control.cancel());
    ASSERT_TRUE(returned_within(checkpoint, kReleased));
    EXPECT_TRUE(checkpoint.get());
    // A pause after the cancel does not make the stopped run wait again.
    control.pause();
    EXPECT_TRUE(control.wait_if_paused_or_cancelled(run.run_id));
}

// The id is judged before the pause. Otherwise the thread of an old run would be held by a pause
// meant for its successor.
TEST(EmbeddingControl, CheckpointOfAStaleRunStopsEvenWhileTheCurrentRunIsPaused) {
    EmbeddingControl control;
    const RunStart stale = control.begin_run();
    control.finish_run(stale.run_id);
    const RunStart current = control.begin_run();
    ASSERT_TRUE(control.pause());

    auto checkpoint = std::async(std::launch::async,
                                 [&] { return control.wait_if_paused_or_cancelled(stale.run_id); });
    ASSERT_TRUE(returned_within(checkpoint, kReleased));
    EXPECT_TRUE(checkpoint.get());

    // Ending the stale run again changes nothing for the current one.
    control.finish_run(stale.run_id);
    EXPECT_FALSE(control.begin_run().started);
    control.resume();
    EXPECT_FALSE(control.wait_if_paused_or_cancelled(current.run_id));
}

TEST(EmbeddingControl, WaiterOfAPausedRunStopsWhenTheRunIsFinished) {
    EmbeddingControl control;
    const RunStart stale = control.begin_run();
    ASSERT_TRUE(control.pause());
    auto checkpoint = std::async(std::launch::async,
                                 [&] { return control.wait_if_paused_or_cancelled(stale.run_id); });
    EXPECT_FALSE(returned_within(checkpoint, kStillBlocked));
    // The waiter was asleep under a valid id that ends here, so it has to check the id again on
    // waking. It answers stop although nobody cancelled the run.
    control.finish_run(stale.run_id);
    ASSERT_TRUE(returned_within(checkpoint, kReleased));
    EXPECT_TRUE(checkpoint.get());
}

}  // namespace
}  // namespace quistal::indexing
