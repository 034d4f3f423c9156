// The calling process's resident memory, as /proc/self/status tells it (VmRSS).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

namespace quistal::testing {

// In KiB; -1 when the status file cannot be read.
inline std::int64_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
    }
    return -1;
}

}  // namespace quistal::testing
