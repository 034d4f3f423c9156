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

}  // namespace quistal::app
