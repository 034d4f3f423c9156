// Keeps a test whose code under test may block opening a FIFO from hanging: the work runs on a
// thread of its own; when it has not finished after a generous wait, it is taken to be stuck in
// open() on the FIFO, and writers open and close the FIFO until the work ends, so that the test
// fails instead of waiting for its time limit.
//
// Threads: the work runs on one thread, which has ended when the call returns.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace quistal::test_support {

// Runs `work` and answers whether it finished without anyone opening `fifo` for writing.
inline bool finishes_without_a_fifo_writer(const std::filesystem::path& fifo, const std::function<void()>& work,
                                           std::chrono::seconds patience = std::chrono::seconds(20)) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(patience) == std::future_status::ready) {
        done.get();
        return true;
    }
    // A non-blocking writer's open succeeds only while a reader waits; its close lets that reader
    // see the end of the input.
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    done.get();
    return false;
}

}  // namespace quistal::test_support
