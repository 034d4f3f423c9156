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
    try {
        std::thread thread([label = std::string(name.substr(0, 15)), work = std::move(work)] {
            pthread_setname_np(pthread_self(), label.c_str());
            work();
        });
        thread.detach();
    } catch (const std::system_error&) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(kSpawnFailedText.size()), kSpawnFailedText.data());
        std::abort();
    }
}

}  // namespace quistal::app
