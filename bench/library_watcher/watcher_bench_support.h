// What the library watcher benchmarks share: an application handle that runs the spawned threads
// for real and notes when each rescan starts, and the process's memory figures.
//
// Failures end the benchmark with a message on standard error (`bench::bench_fail`).
#pragma once

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../support/bench_library.h"
#include "domain/app_handle.h"

namespace quistal::bench {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB ("VmRSS:" resident now, "VmHWM:" the peak so far); 0 when
// it cannot be read.
inline long status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == field) {
            status >> value;
            return value;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

inline long resident_kib() { return status_kib("VmRSS:"); }
inline long peak_resident_kib() { return status_kib("VmHWM:"); }

inline double millis(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Runs spawned threads for real and notes when each rescan thread starts, with the peak resident
// memory at that moment.
class BenchHandle final : public app::AppHandle {
public:
    explicit BenchHandle(const char* benchmark) : benchmark_(benchmark) {}
    ~BenchHandle() override { join(); }

    void emit(const events::BackendEvent&) noexcept override {}

    void spawn_thread(std::string_view name, std::function<void()> work) noexcept override {
        std::lock_guard lock(mutex_);
        if (name == "library-rescan") {
            rescan_starts_.push_back(Clock::now());
            peaks_at_rescan_kib_.push_back(peak_resident_kib());
            changed_.notify_all();
        }
        threads_.emplace_back(std::move(work));
    }

    // The start time of rescan number `index` (0-based), waiting for it up to `limit`.
    Clock::time_point rescan_start(std::size_t index, std::chrono::minutes limit = std::chrono::minutes(1)) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, limit, [&] { return rescan_starts_.size() > index; })) {
            bench_fail(benchmark_, "no rescan started within " + std::to_string(limit.count()) + " min");
        }
        return rescan_starts_[index];
    }

    // The start times of the rescans so far.
    std::vector<Clock::time_point> rescan_starts() {
        std::lock_guard lock(mutex_);
        return rescan_starts_;
    }

    // The peak resident memory when rescan number `index` started (it must have started).
    long peak_at_rescan_kib(std::size_t index) {
        std::lock_guard lock(mutex_);
        return peaks_at_rescan_kib_.at(index);
    }

    void join() {
        std::vector<std::thread> threads;
        {
            std::lock_guard lock(mutex_);
            threads = std::move(threads_);
            threads_.clear();
        }
        for (auto& thread : threads) thread.join();
    }

private:
    const char* benchmark_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Clock::time_point> rescan_starts_;
    std::vector<long> peaks_at_rescan_kib_;
    std::vector<std::thread> threads_;
};

}  // namespace quistal::bench
