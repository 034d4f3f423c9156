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
// cannot get its thread must not report itself as started). Both may be called from any thread.
// The default `spawn_thread` does exactly that; tests override it to hold or join the threads.
//
// Ownership: the handle outlives every thread it starts; threads borrow it.
#pragma once

#include <functional>
#include <string_view>

#include "domain/event_emitter.h"

namespace quistal::app {

inline constexpr std::string_view kSpawnFailedText = "failed to spawn thread";

class AppHandle : public events::EventEmitter {
public:
    // Runs `work` on a new, detached thread; `name` is a short label for debuggers (at most 15
    // bytes are kept on Linux).
    virtual void spawn_thread(std::string_view name, std::function<void()> work) noexcept;
};

}  // namespace quistal::app
