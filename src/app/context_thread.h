// Builds the application context on a thread of its own with an 8 MiB stack and waits for it,
// as the start-up sequence does before anything else. A thread that cannot be started ends
// the process with "unable to create thread with 8MiB stack: <reason>"; a context that cannot be
// built (a fault in the compiled-in constants) writes one line saying so to standard error
// and ends the process with exit code 101. Main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "app/app_context.h"

namespace quistal::app {

inline constexpr std::size_t kContextThreadStackBytes = 8 * 1024 * 1024;

[[nodiscard]] AppContext build_context_on_thread(webshell::EmbeddedFileTable files,
                                                 std::span<const std::uint8_t> icon_rgba);

}  // namespace quistal::app
