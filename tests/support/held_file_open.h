// Holds the first open of one file until the test lets it go, as a slow or busy disk would: a
// fanotify permission listener (which needs CAP_SYS_ADMIN; `failure` says why it is not there)
// keeps the opening thread inside open() and answers every later open at once. The hold ends
// on `release`, or by itself after `patience`, so a test whose code waits for the open on the
// wrong thread fails instead of hanging.
//
// Threads: the listener runs on a thread of its own; the queries may come from any thread.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace quistal::test_support {

class HeldFileOpen {
public:
    HeldFileOpen(const std::filesystem::path& file, std::chrono::seconds patience) : patience_(patience) {
        listener_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
        if (listener_ < 0) {
            failure_ = std::string("fanotify is not available: ") + std::strerror(errno);
            return;
        }
        if (::fanotify_mark(listener_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, file.c_str()) != 0) {
            failure_ = std::string("cannot watch the file: ") + std::strerror(errno);
            return;
        }
        thread_ = std::thread([this] { listen(); });
    }

    ~HeldFileOpen() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) ::close(listener_);
    }

    HeldFileOpen(const HeldFileOpen&) = delete;
    HeldFileOpen& operator=(const HeldFileOpen&) = delete;

    [[nodiscard]] const std::string& failure() const { return failure_; }
    // An open is being held now.
    [[nodiscard]] bool holding() const { return state_ == State::kHolding; }
    // The held open went on (released, or its patience ran out).
    [[nodiscard]] bool done() const { return state_ == State::kDone; }
    void release() { release_ = true; }

private:
    enum class State { kWaiting, kHolding, kDone };

    void answer(int fd, bool allow) const {
        fanotify_response response{fd, allow ? FAN_ALLOW : FAN_DENY};
        (void)!::write(listener_, &response, sizeof response);
        ::close(fd);
    }

    void listen() {
        int held = -1;
        std::chrono::steady_clock::time_point deadline{};
        while (!stop_ || held >= 0) {
            pollfd ready{listener_, POLLIN, 0};
            ::poll(&ready, 1, 10);
            alignas(fanotify_event_metadata) char buffer[4096];
            const ssize_t length = ::read(listener_, buffer, sizeof buffer);
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = length; left > 0 && FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                if (state_ == State::kWaiting && event->fd >= 0) {
                    held = event->fd;
                    deadline = std::chrono::steady_clock::now() + patience_;
                    state_ = State::kHolding;
                } else if (event->fd >= 0) {
                    answer(event->fd, true);
                }
            }
            if (held >= 0 && (release_ || stop_ || std::chrono::steady_clock::now() > deadline)) {
                answer(held, true);
                held = -1;
                state_ = State::kDone;
            }
        }
    }

    std::chrono::seconds patience_;
    int listener_ = -1;
    std::string failure_;
    std::atomic<State> state_{State::kWaiting};
    std::atomic<bool> release_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace quistal::test_support
