#include "app/shell_app_handle.h"

#include <string>
#include <utility>

namespace quistal::app {

void ShellAppHandle::emit(const events::BackendEvent& event) noexcept {
    try {
        shell_.emit(events::channel_of(event), events::to_json(event));
    } catch (...) {
        // An event that cannot even be written is dropped; the sender goes on.
    }
}

void ShellAppHandle::spawn_thread(std::string_view name, std::function<void()> work) noexcept {
    spawn_detached_thread(name, std::move(work));
}

}  // namespace quistal::app
