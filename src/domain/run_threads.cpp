#include "domain/run_threads.h"

#include <malloc.h>

#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/threads/thread_priority.h"

namespace quistal::indexing {
namespace {

constexpr std::string_view kUnknownError = "unknown error";

struct Register {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, RunStopper> live;
    // The last run to end is giving back the memory the runs freed; idle once it has. A run
    // that ends meanwhile asks it to give back once more.
    bool giving_back = false;
    bool give_back_again = false;
    bool exit_hook_installed = false;
    // Set once the runs were stopped for exit: a run that starts later is stopped at once.
    bool exiting = false;
};

// Never destroyed: run threads may still leave it while the process exits.
Register& run_register() {
    static Register* const instance = new Register();
    return *instance;
}

void stop_runs_at_exit() { stop_runs_for_exit(kExitStopTimeout); }

// Leaves the register when the thread's work is over, however it ended.
class LiveRun {
public:
    explicit LiveRun(std::uint64_t id) : id_(id) {}
    LiveRun(const LiveRun&) = delete;
    LiveRun& operator=(const LiveRun&) = delete;
    ~LiveRun() {
        Register& runs = run_register();
        std::unique_lock lock(runs.mutex);
        runs.live.erase(id_);
        runs.changed.notify_all();
        if (!runs.live.empty()) return;
        if (runs.giving_back) {
            runs.give_back_again = true;
            return;
        }
        runs.giving_back = true;
        do {
            runs.give_back_again = false;
            // Outside the lock: giving back takes a while, and a command starting a run must not
            // wait for it.
            lock.unlock();
            ::malloc_trim(0);
            lock.lock();
        } while (runs.give_back_again && runs.live.empty());
        runs.giving_back = false;
        runs.changed.notify_all();
    }

private:
    std::uint64_t id_;
};

// Its run has begun on its control, so a pause or a cancellation holds it.
void stop_run(const RunStopper& stopper) {
    if (stopper.scan) stopper.scan->pause();
    if (stopper.embedding) stopper.embedding->cancel();
}

std::uint64_t enter(RunStopper stopper) {
    Register& runs = run_register();
    bool install_hook = false;
    bool exiting = false;
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(runs.mutex);
        id = ++runs.next_id;
        runs.live.emplace(id, stopper);
        install_hook = !runs.exit_hook_installed;
        runs.exit_hook_installed = true;
        exiting = runs.exiting;
    }
    // Registered once the first run exists, so it runs before the destructors of everything
    // made before that run (the handle and state the run borrows among them).
    if (install_hook) std::atexit(stop_runs_at_exit);
    // A run begun after exit stopped the others (a watcher's rescan, say) would otherwise run
    // unpaused, since beginning a run clears its control's pause.
    if (exiting) stop_run(stopper);
    return id;
}

bool embedding_run_alive(const Register& runs) {
    for (const auto& [id, stopper] : runs.live) {
        if (stopper.embedding) return true;
    }
    return false;
}

}  // namespace

void use_one_allocator_arena() { ::mallopt(M_ARENA_MAX, 1); }

void spawn_run_thread(app::AppHandle& app, std::string_view name, RunStopper stopper, std::function<void()> work,
                      std::function<void(const std::string&)> on_exception) {
    const std::uint64_t id = enter(std::move(stopper));
    // Made before any run thread is lowered: the first run is always started by a thread that is
    // not a run, at normal priority.
    threads::keep_normal_priority_launcher();
    app.spawn_thread(name, [id, work = std::move(work), on_exception = std::move(on_exception)] {
        // Before anything else, so that every thread the run starts (thumbnail workers, encoding
        // helpers, shard writers) inherits the lower priority.
        threads::lower_current_thread_priority();
        const LiveRun live(id);
        std::string failure;
        try {
            work();
            return;
        } catch (const std::exception& error) {
            failure = error.what();
        } catch (...) {
            failure = kUnknownError;
        }
        try {
            on_exception(failure);
        } catch (...) {
            // Reporting failed too; the run is over either way and the process goes on.
        }
    });
}

std::uint64_t active_run_threads() {
    Register& runs = run_register();
    const std::lock_guard lock(runs.mutex);
    return runs.live.size();
}

void wait_for_idle_runs() {
    Register& runs = run_register();
    std::unique_lock lock(runs.mutex);
    runs.changed.wait(lock, [&] { return runs.live.empty() && !runs.giving_back; });
}

bool stop_runs_for_exit(std::chrono::milliseconds timeout) {
    Register& runs = run_register();
    std::vector<RunStopper> stoppers;
    {
        const std::lock_guard lock(runs.mutex);
        runs.exiting = true;
        for (const auto& [id, stopper] : runs.live) stoppers.push_back(stopper);
    }
    // The controls take their own locks; none is taken while the register's is held.
    for (const RunStopper& stopper : stoppers) stop_run(stopper);
    std::unique_lock lock(runs.mutex);
    return runs.changed.wait_for(lock, timeout, [&] { return !embedding_run_alive(runs); });
}

}  // namespace quistal::indexing
