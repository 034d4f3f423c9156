/*
 * Flushes the message by hand, because `_Exit` runs no destructors or exit handlers.
 */
#include "app/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace quistal::app {

void fatal_stop(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::_Exit(kFatalExitCode);
}

}  // namespace quistal::app
