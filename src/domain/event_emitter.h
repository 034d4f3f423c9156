// Where background work sends its events: the seam between the senders (scanner, thumbnail
// pass, embedding run, watcher, commands) and whatever delivers events to the page.
//
// Contract for implementations: `emit` may be called from any thread, concurrently; it hands the
// event on for delivery on `channel_of(event)` (domain/backend_event.h) and returns without
// waiting for the delivery; a failure to deliver (no page listening, a closed window) is dropped
// inside the implementation and never reaches the sender, so that a lost event cannot stop the
// work that sent it. Events of different threads are not ordered with respect to each other.
//
// Ownership: senders borrow the emitter; whoever starts them keeps it alive until they are done.
#pragma once

#include "domain/backend_event.h"

namespace quistal::events {

class EventEmitter {
public:
    virtual ~EventEmitter() = default;

    virtual void emit(const BackendEvent& event) noexcept = 0;

protected:
    EventEmitter() = default;
    EventEmitter(const EventEmitter&) = default;
    EventEmitter& operator=(const EventEmitter&) = default;
};

}  // namespace quistal::events
