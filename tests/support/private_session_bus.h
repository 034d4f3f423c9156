// For test programs that talk to the session bus: the program runs itself again under
// `dbus-run-session`, so every run gets a private bus of its own (never the user's), which ends
// with the program. Call first thing in `main`.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quistal::test_support {

inline void run_on_private_session_bus(int argc, char** argv) {
    constexpr const char* kMarker = "QUISTAL_ON_PRIVATE_BUS";
    if (std::getenv(kMarker) != nullptr) return;
    ::setenv(kMarker, "1", 1);
    std::vector<char*> arguments{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execvp("dbus-run-session", arguments.data());
    std::perror("cannot start dbus-run-session");
    std::exit(1);
}

}  // namespace quistal::test_support
