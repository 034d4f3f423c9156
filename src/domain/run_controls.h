// The two run gates: `IndexingControl` admits one scan run at a time and `EmbeddingControl` one
// embedding run at a time. Each numbers its runs and lets a command pause and resume (and, for
// embeddings, cancel) the active run, while the run's own thread calls a checkpoint that waits
// there as long as the run is paused.
//
// Ownership: a control is a handle to one shared block (a mutex, the run state behind it and a
// condition variable). Copies of a handle share the block, which lives as long as its last
// handle, so the managed object and every thread a command starts use the same gate.
//
// Threads: every operation may be called from any thread. Each takes only its own block's lock,
// never another lock, and releases it before returning (a checkpoint releases it while waiting).
// Nothing run under the lock can fail part-way, so the lock is never left in a broken state; a
// failure of the lock itself is fatal ("indexing control lock poisoned", "embedding control
// lock poisoned").
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>

namespace quistal::indexing {

// The id a new run gets after the run `latest`: one more, staying at the largest 64-bit value
// instead of wrapping back to 0. The first run gets 1.
[[nodiscard]] constexpr std::uint64_t next_run_id(std::uint64_t latest) {
    return latest == std::numeric_limits<std::uint64_t>::max() ? latest : latest + 1;
}

// The answer of `begin_run`: whether a run was started, and its id (0 when refused).
struct RunStart {
    bool started = false;
    std::uint64_t run_id = 0;

    friend bool operator==(const RunStart&, const RunStart&) = default;
};

class IndexingControl {
public:
    // A new block, idle, with run id 0.
    IndexingControl();

    // Refused with (false, 0) while a run is active; otherwise starts an unpaused run under the
    // next run id and wakes every waiter.
    [[nodiscard]] RunStart begin_run() const;
    // Ends the run with this id, unpausing it and waking every waiter; any other id does nothing.
    void finish_run(std::uint64_t run_id) const;
    [[nodiscard]] bool is_running() const;
    // Pauses the active run; answers whether a run was active. Pausing while idle does nothing,
    // so the next run does not start paused.
    bool pause() const;
    // Unpauses the active run and wakes every waiter; answers whether a run was active.
    bool resume() const;
    // The scanner's checkpoint: returns at once unless a run is active and paused, else waits
    // until it is resumed or finished.
    void wait_if_paused() const;
    // The same checkpoint, calling `before_waiting` (without the lock held) when it is about to
    // wait, so that the caller can release what others must not wait for while the run is
    // paused. It waits only if the run is still paused after `before_waiting` returns.
    void wait_if_paused(const std::function<void()>& before_waiting) const;

private:
    struct Block;
    std::shared_ptr<Block> block_;
};

class EmbeddingControl {
public:
    // A new block, idle, with run id 0.
    EmbeddingControl();

    // Refused with (false, 0) while a run is active; otherwise starts a run that is neither
    // paused nor cancelled under the next run id and wakes every waiter.
    [[nodiscard]] RunStart begin_run() const;
    // Ends the run with this id (clearing paused and cancelled) and wakes every waiter; any
    // other id does nothing.
    void finish_run(std::uint64_t run_id) const;
    // Each answers whether a run was active and does nothing while idle.
    bool pause() const;
    // Unpauses and wakes every waiter; a cancelled run stays cancelled.
    bool resume() const;
    // Marks the active run cancelled (and not paused) and wakes every waiter. The run ends only
    // when its thread meets the mark at its next checkpoint and calls `finish_run`.
    bool cancel() const;
    // The embedding run's checkpoint before each image: answers true (stop) when no run is
    // active, when another run than `run_id` has begun, or when the run is cancelled; false (go
    // on) when it is not paused; otherwise waits and checks again when woken.
    [[nodiscard]] bool wait_if_paused_or_cancelled(std::uint64_t run_id) const;

private:
    struct Block;
    std::shared_ptr<Block> block_;
};

}  // namespace quistal::indexing
