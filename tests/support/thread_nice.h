// The threads of this process as the system lists them (/proc/self/task), with each one's name
// and nice value, for tests of the priority that background threads run at.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace quistal::test_support {

struct ThreadInfo {
    std::string name;
    int nice = 0;
};

// One thread's name and nice value (the 19th field of its stat line; the name, in parentheses,
// may hold spaces, so fields are counted after its closing parenthesis). None-like (empty name,
// nice 0) when the thread has ended meanwhile.
inline ThreadInfo thread_info(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return {};
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return {};
    ThreadInfo info{line.substr(open + 1, close - open - 1), 0};
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    // Fields 3 (state) to 19 (nice).
    for (int index = 3; index <= 19 && fields >> field; ++index) {
        if (index == 19) info.nice = std::stoi(field);
    }
    return info;
}

inline int nice_of_calling_thread() { return thread_info(::gettid()).nice; }

// Every thread of the process now.
inline std::map<pid_t, ThreadInfo> process_threads() {
    std::map<pid_t, ThreadInfo> threads;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const pid_t tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
        ThreadInfo info = thread_info(tid);
        if (!info.name.empty()) threads.emplace(tid, std::move(info));
    }
    return threads;
}

}  // namespace quistal::test_support
