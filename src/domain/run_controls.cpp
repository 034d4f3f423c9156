/*
 * Coordinates a worker thread with the threads that command it, through flags guarded by one mutex
 * and a condition variable. A run is opened by `begin_run`, whose id the caller keeps and hands
 * back to `finish_run`; in between, the worker passes through a wait function that sleeps while
 * the paused flag is set. State changes that could let a sleeper go on are followed by a notify,
 * and sleepers test the flags again under the lock. The methods are const because they change the
 * shared block, not the handle.
 */
#include "domain/run_controls.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace quistal::indexing {
namespace {

constexpr const char* kIndexingLockFailure = "indexing control lock poisoned";
constexpr const char* kEmbeddingLockFailure = "embedding control lock poisoned";

[[noreturn]] void fatal(const char* message) {
    std::fputs(message, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// A gate whose lock cannot be taken can no longer coordinate anything: the process stops.
std::unique_lock<std::mutex> lock_or_die(std::mutex& mutex, const char* failure) {
    try {
        return std::unique_lock<std::mutex>(mutex);
    } catch (const std::system_error&) {
        // `fatal` never returns, so this path needs no return value.
        fatal(failure);
    }
}

}  // namespace

// ---- IndexingControl ----

struct IndexingControl::Block {
    std::mutex mutex;
    std::condition_variable changed;
    // Kept when a run finishes, so the next run gets a new number: 0 becomes 1 for the first run,
    // and 1 becomes 2 for the second.
    std::uint64_t run_id = 0;
    bool running = false;
    bool paused = false;
};

IndexingControl::IndexingControl() : block_(std::make_shared<Block>()) {}

RunStart IndexingControl::begin_run() const {
    auto lock = lock_or_die(block_->mutex, kIndexingLockFailure);
    if (block_->running) return RunStart{};
    block_->running = true;
    block_->paused = false;
    block_->run_id = next_run_id(block_->run_id);
    block_->changed.notify_all();
    return RunStart{.started = true, .run_id = block_->run_id};
}

void IndexingControl::finish_run(std::uint64_t run_id) const {
    auto lock = lock_or_die(block_->mutex, kIndexingLockFailure);
    // A late call from an old run must not end its successor: with run 2 active, `finish_run(1)`
    // leaves here and run 2 keeps its flags.
    if (run_id != block_->run_id) return;
    block_->running = false;
    block_->paused = false;
    block_->changed.notify_all();
}

bool IndexingControl::is_running() const {
    auto lock = lock_or_die(block_->mutex, kIndexingLockFailure);
    return block_->running;
}

bool IndexingControl::pause() const {
    auto lock = lock_or_die(block_->mutex, kIndexingLockFailure);
    // No notify is needed: setting the flag can only make a checkpoint wait, never release one.
    if (block_->running) block_->paused = true;
    return block_->running;
}

bool IndexingControl::resume() const {
    auto lock = lock_or_die(block_->mutex, kIndexingLockFailure);
    if (block_->running) {
        block_->paused = false;
        block_->changed.notify_all();
    }
    return block_->running;
}

void IndexingControl::wait_if_paused() const {
    auto lock = lock_or_die(block_->mutex, kIndexingLockFailure);
    // The predicate is tested before sleeping and after each wake, so a spurious wake or a resume
    // followed by a new pause keeps the thread here.
    block_->changed.wait(lock, [&] { return !(block_->running && block_->paused); });
}

void IndexingControl::wait_if_paused(const std::function<void()>& before_waiting) const {
    {
        auto lock = lock_or_die(block_->mutex, kIndexingLockFailure);
        // When there is nothing to wait for, the callback is not called at all. The inner scope
        // frees the mutex, which `wait_if_paused` below locks again.
        if (!(block_->running && block_->paused)) return;
    }
    // Called unlocked: the caller's release may take long (a catalogue commit) and must not hold
    // up the commands that pause, resume or finish the run.
    before_waiting();
    wait_if_paused();
}

// ---- EmbeddingControl ----

struct EmbeddingControl::Block {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t run_id = 0;
    bool running = false;
    bool paused = false;
    bool cancelled = false;
};

EmbeddingControl::EmbeddingControl() : block_(std::make_shared<Block>()) {}

RunStart EmbeddingControl::begin_run() const {
    auto lock = lock_or_die(block_->mutex, kEmbeddingLockFailure);
    if (block_->running) return RunStart{};
    block_->running = true;
    block_->paused = false;
    block_->cancelled = false;
    block_->run_id = next_run_id(block_->run_id);
    block_->changed.notify_all();
    return RunStart{.started = true, .run_id = block_->run_id};
}

void EmbeddingControl::finish_run(std::uint64_t run_id) const {
    auto lock = lock_or_die(block_->mutex, kEmbeddingLockFailure);
    if (run_id != block_->run_id) return;
    block_->running = false;
    block_->paused = false;
    block_->cancelled = false;
    block_->changed.notify_all();
}

bool EmbeddingControl::pause() const {
    auto lock = lock_or_die(block_->mutex, kEmbeddingLockFailure);
    if (block_->running) block_->paused = true;
    return block_->running;
}

bool EmbeddingControl::resume() const {
    auto lock = lock_or_die(block_->mutex, kEmbeddingLockFailure);
    if (block_->running) {
        block_->paused = false;
        block_->changed.notify_all();
    }
    return block_->running;
}

bool EmbeddingControl::cancel() const {
    auto lock = lock_or_die(block_->mutex, kEmbeddingLockFailure);
    if (block_->running) {
        block_->paused = false;
        // Outlasts a later `pause`: the checkpoint tests this flag before the paused one, so the
        // run still stops.
        block_->cancelled = true;
        block_->changed.notify_all();
    }
    return block_->running;
}

bool EmbeddingControl::wait_if_paused_or_cancelled(std::uint64_t run_id) const {
    auto lock = lock_or_die(block_->mutex, kEmbeddingLockFailure);
    while (true) {
        // The stop conditions come before the pause test. If run 1 sleeps here while it is
        // finished and run 2 begins, it wakes to `running` true but id 2, and answers true rather
        // than obeying run 2's flags.
        if (!block_->running) return true;
        if (run_id != block_->run_id) return true;
        if (block_->cancelled) return true;
        if (!block_->paused) return false;
        block_->changed.wait(lock);
    }
}

}  // namespace quistal::indexing
