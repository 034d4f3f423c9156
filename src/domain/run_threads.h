// The process's register of live run threads (scan, thumbnail pass, embedding run): every run
// thread goes through `spawn_run_thread`, whether a command or the library watcher starts it, so
// that
//   - a driver can wait until no run is active (`wait_for_idle_runs`);
//   - whatever a run's work throws is caught on its thread and reported as that run's failure,
//     never ending the process;
//   - a process that exits while runs are active stops them first (`stop_runs_for_exit`): scan
//     runs are paused (the scanner commits its open batch before it waits) and embedding runs
//     cancelled (the run writes its finished vectors and ends before its next image), a run
//     that starts after that (a rescan of the library watcher's, say) is stopped the same way
//     as it starts, and the caller waits for the embedding threads to end, so that no run is
//     inside the ONNX runtime or the vector store while their process-wide objects are torn
//     down. Scan and thumbnail threads still running after that only touch what lives until
//     the process is gone (the register, the application handle and state, which a driver
//     keeps for the life of the process, and the catalogue, whose open transaction is rolled
//     back).
//
// Exit order matters: objects that libraries create lazily while a run is active are destroyed
// by `exit` before any exit hook registered earlier runs. So every driver calls
// `stop_runs_for_exit` before it returns from main or calls exit; the hook that the first run
// registers is only a fallback for exit paths that skip the call.
//
// Priority: a run thread lowers itself to the background nice value before its work starts, and
// every thread it starts inherits that (see platform/threads/thread_priority.h), so the window
// gets a core first while runs index.
//
// Memory: runs decode large images on many threads. With an arena per thread, glibc would keep
// the free top of every worker's arena (its trim threshold rises with the largest block freed, up
// to the 64 MiB a thread arena's heap holds, and `malloc_trim` never shrinks a thread arena's
// top). So every driver first puts all threads on the one main arena (`use_one_allocator_arena`),
// and once the last live run ends, what the runs freed is given back (`malloc_trim`), the top of
// that arena included.
//
// Threads: every function may be called from any thread. The register is never destroyed, so a
// run thread may leave it while the process exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/app_handle.h"
#include "domain/run_controls.h"

namespace quistal::indexing {

// What exit must do to stop a run: pause its scan control, cancel its embedding control, or
// nothing (a thumbnail pass).
struct RunStopper {
    std::optional<IndexingControl> scan{};
    std::optional<EmbeddingControl> embedding{};
};

// Starts `work` on a new thread through `app` (a thread that cannot be started ends the process
// as `AppHandle::spawn_thread` says), counted as a live run until it returns. When `work` throws,
// `on_exception` is called on the same thread with the exception's text ("unknown error" when it
// is not a std::exception); an exception from `on_exception` itself is dropped.
void spawn_run_thread(app::AppHandle& app, std::string_view name, RunStopper stopper,
                      std::function<void()> work, std::function<void(const std::string&)> on_exception);

// Puts every thread's allocations on glibc's main arena. A process-wide choice that holds for
// arenas not made yet: call it first in main, before any thread starts.
void use_one_allocator_arena();

// The number of run threads alive now.
[[nodiscard]] std::uint64_t active_run_threads();

// Blocks until no run thread is alive and the memory they freed has been given back. Runs that
// start others (a scan its thumbnail pass, a pass its follow-up) count as alive until the one they
// started is counted, so this never returns between the two.
void wait_for_idle_runs();

// Pauses every live scan run and cancels every live embedding run, then waits until no embedding
// run thread is alive or `timeout` has passed; answers whether they all ended. Every run started
// after the call, for the rest of the process, starts paused or cancelled in the same way. Also
// registered to run at process exit when the first run thread starts (with a timeout of
// kExitStopTimeout).
bool stop_runs_for_exit(std::chrono::milliseconds timeout);

inline constexpr std::chrono::milliseconds kExitStopTimeout{30'000};

}  // namespace quistal::indexing
