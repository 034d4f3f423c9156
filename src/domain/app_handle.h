// The application handle: what the command bodies, the library watcher and the run threads they
// start need of the application around them, and nothing more: a place to send events to the
// page, and a way to start a background thread.
//
// The shell (a window's event loop) and the headless driver each provide one; tests use a
// recording one. The handle is an interface so that the core never sees the shell.
//
// Contract for implementations: `emit` as in domain/event_emitter.h. `spawn_thread` starts
// `work` on a new thread that nobody joins and returns without waiting for it; a thread that
// cannot be started ends the process with `kSpawnFailedText` on standard error (a run that
// cannot get its thread must not report itself as started). `try_spawn_thread` does the same
// but answers a thread that cannot be started as an error text, for a caller that can still
// answer the failure itself (a reveal answers its command with it). All may be called from any
// thread. The defaults do exactly that; tests override them to hold or join the threads, or to
// refuse a start.
//
// Ownership: the handle outlives every thread it starts; threads borrow it.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "domain/event_emitter.h"

namespace quistal::app {

inline constexpr std::string_view kSpawnFailedText = "failed to spawn thread";

class AppHandle : public events::EventEmitter {
public:
    // Runs `work` on a new, detached thread; `name` is a short label for debuggers (at most 15
    // bytes are kept on Linux).
    virtual void spawn_thread(std::string_view name, std::function<void()> work) noexcept;

    // The same, except that a thread that cannot be started is answered as "failed to spawn
    // thread: " and the system's reason, and `work` is dropped unrun.
    [[nodiscard]] virtual std::expected<void, std::string> try_spawn_thread(std::string_view name,
                                                                          std::function<void()> work) noexcept;
};

}  // namespace quistal::app
