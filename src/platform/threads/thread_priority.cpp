#include "platform/threads/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

namespace quistal::threads {
namespace {

constexpr int kLowestNice = 19;

// One thread, made at the priority of the thread that first needed it, that starts threads on
// request. Never destroyed: a pool may ask for a thread while the process exits.
class Launcher {
public:
    Launcher() : thread_([this] { serve(); }) { thread_.detach(); }

    std::thread start(std::function<void()> work) {
        Request request{std::move(work), {}};
        std::future<std::thread> started = request.started.get_future();
        {
            const std::lock_guard lock(mutex_);
            queue_.push_back(&request);
        }
        asked_.notify_one();
        return started.get();
    }

private:
    struct Request {
        std::function<void()> work;
        std::promise<std::thread> started;
    };

    [[noreturn]] void serve() {
        for (;;) {
            Request* request = nullptr;
            {
                std::unique_lock lock(mutex_);
                asked_.wait(lock, [this] { return !queue_.empty(); });
                request = queue_.front();
                queue_.pop_front();
            }
            try {
                request->started.set_value(std::thread(std::move(request->work)));
            } catch (...) {
                request->started.set_exception(std::current_exception());
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable asked_;
    std::deque<Request*> queue_;
    std::thread thread_;
};

Launcher& launcher() {
    static Launcher* const instance = new Launcher();
    return *instance;
}

}  // namespace

int current_thread_nice() noexcept {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

int background_nice() noexcept {
    // The main thread's id is the process id.
    errno = 0;
    const int process = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    return std::min(kLowestNice, (errno == 0 ? process : 0) + kBackgroundNice);
}

void lower_current_thread_priority() noexcept {
    const int target = background_nice();
    if (current_thread_nice() >= target) return;
    // Best effort: a refusal leaves the thread as it was.
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), target);
}

void keep_normal_priority_launcher() { (void)launcher(); }

std::thread start_normal_priority_thread(std::function<void()> work) { return launcher().start(std::move(work)); }

}  // namespace quistal::threads
