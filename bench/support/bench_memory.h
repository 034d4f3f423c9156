// The process's memory as the benchmarks report it: lines of /proc/self/status, in MiB.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace quistal::bench {

// A line such as "VmHWM:   123456 kB" of /proc/self/status, in MiB; -1 when absent.
inline double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
    }
    return -1;
}

}  // namespace quistal::bench
