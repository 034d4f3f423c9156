// The CPU priority of background work. Indexing runs lower their own threads by
// `kBackgroundNice` below the process's own priority (the nice value of its main thread; on
// Linux a nice value belongs to one thread, and a thread it starts inherits it), so that
// whenever the window and the runs both want a core, the window gets it first; with nobody else
// wanting the cores the runs still have all of them.
//
// A lowered thread cannot raise itself or the threads it starts again (that needs a privilege),
// so work that foreground users share with runs (the pools of a model session that a run may
// happen to build) starts its threads through `start_normal_priority_thread`: they are started
// by a launcher thread made at normal priority, whoever asks.
//
// Threads: any thread.
#pragma once

#include <functional>
#include <thread>

namespace quistal::threads {

inline constexpr int kBackgroundNice = 10;

// Lowers the calling thread to the background priority: the process's nice value plus
// `kBackgroundNice`, at most 19. A thread already as low or lower keeps its value, so a run
// started by a run is not lowered twice. A refusal by the system leaves the thread as it is:
// priority is a preference, never a reason to fail the work.
void lower_current_thread_priority() noexcept;

// The calling thread's nice value.
[[nodiscard]] int current_thread_nice() noexcept;

// The nice value background threads take: the process's (its main thread's) plus
// `kBackgroundNice`, at most 19.
[[nodiscard]] int background_nice() noexcept;

// Makes the launcher of `start_normal_priority_thread` now, at the calling thread's priority.
// Called by whoever is about to lower threads (the run register, before its first run starts), so
// that the launcher is never made by a lowered thread.
void keep_normal_priority_launcher();

// Starts `work` on a new thread at the launcher's priority, whatever the caller's. Throws
// std::system_error when the thread cannot be started, as std::thread does.
[[nodiscard]] std::thread start_normal_priority_thread(std::function<void()> work);

}  // namespace quistal::threads
