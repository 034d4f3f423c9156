/*
 * Starts detached background threads in two ways: one answers a failed start as an error, the
 * other calls it and aborts on that error.
 */
#include "domain/app_handle.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace quistal::app {

void AppHandle::spawn_thread(std::string_view name, std::function<void()> work) noexcept {
    // The qualified call bypasses virtual dispatch, so overriding only try_spawn_thread does not
    // change this method.
    if (!AppHandle::try_spawn_thread(name, std::move(work))) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(kSpawnFailedText.size()), kSpawnFailedText.data());
        std::abort();
    }
}

std::expected<void, std::string> AppHandle::try_spawn_thread(std::string_view name,
                                                             std::function<void()> work) noexcept {
    try {
        // The label is an owned copy because the caller's text may be gone when the thread runs.
        // Linux refuses names over 15 bytes plus NUL, hence the cut.
        std::thread thread([label = std::string(name.substr(0, 15)), work = std::move(work)] {
            pthread_setname_np(pthread_self(), label.c_str());
            work();
        });
        thread.detach();
        return {};
    } catch (const std::system_error& error) {
        return std::unexpected(std::string(kSpawnFailedText) + ": " + error.what());
    }
}

}  // namespace quistal::app
