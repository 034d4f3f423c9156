// An event emitter for tests: keeps every event it is given, in arrival order, and lets a test
// thread wait until the events it expects have arrived. Any thread may emit; never blocks a
// sender beyond its short lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "domain/backend_event.h"
#include "domain/event_emitter.h"

namespace quistal::testing {

class RecordingEmitter final : public events::EventEmitter {
public:
    void emit(const events::BackendEvent& event) noexcept override {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
        }
        arrived_.notify_all();
    }

    [[nodiscard]] std::vector<events::BackendEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The recorded events of one variant, in arrival order.
    template <typename Variant>
    [[nodiscard]] std::vector<Variant> events_of() const {
        std::lock_guard lock(mutex_);
        std::vector<Variant> found;
        for (const auto& event : events_) {
            if (const auto* variant = std::get_if<Variant>(&event)) found.push_back(*variant);
        }
        return found;
    }

    // Waits until `done` holds for the recorded events; false when `timeout` passes first.
    bool wait_until(const std::function<bool(const std::vector<events::BackendEvent>&)>& done,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, timeout, [&] { return done(events_); });
    }

    // Waits until at least `count` events have arrived.
    bool wait_for_count(std::size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
        return wait_until([count](const auto& events) { return events.size() >= count; },
                          timeout);
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<events::BackendEvent> events_;
};

}  // namespace quistal::testing
