// Fatal stops of the process: one line on standard error and exit code 101, the code with
// which every start-up failure of the application ends.
#pragma once

#include <string_view>

namespace quistal::app {

inline constexpr int kFatalExitCode = 101;

[[noreturn]] void fatal_stop(std::string_view message);

}  // namespace quistal::app
