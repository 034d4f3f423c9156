// The surroundings of a reveal test: a temporary folder for the items, and a stand-in for the
// desktop's opener (`xdg-open` first on PATH) that records its arguments to a file instead of
// opening anything. The session bus can be taken away (an address where nothing listens) and
// the opener too (PATH holding no `xdg-open`). Every change to the environment is undone when
// the object goes.
//
// Threads: the test thread; the environment is process-wide, so reveal tests run one at a time.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quistal::test_support {

class RevealEnvironment {
public:
    RevealEnvironment() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quistal-reveal-XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
        std::filesystem::create_directories(root_ / "bin");
        std::filesystem::create_directories(root_ / "items");
        const auto opener = root_ / "bin" / "xdg-open";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$QUISTAL_OPENER_RECORD.part\"\n"
                                 "/bin/mv \"$QUISTAL_OPENER_RECORD.part\" \"$QUISTAL_OPENER_RECORD\"\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        set("QUISTAL_OPENER_RECORD", record().string());
        set("PATH", (root_ / "bin").string() + ":/usr/bin:/bin");
    }

    ~RevealEnvironment() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }

    RevealEnvironment(const RevealEnvironment&) = delete;
    RevealEnvironment& operator=(const RevealEnvironment&) = delete;

    [[nodiscard]] std::filesystem::path make_file(const std::string& name) const {
        const auto path = root_ / "items" / name;
        std::ofstream(path) << "x";
        return path;
    }

    void without_session_bus() { use_session_bus("unix:path=" + (root_ / "no-bus").string()); }
    void use_session_bus(const std::string& address) { set("DBUS_SESSION_BUS_ADDRESS", address); }
    void without_opener() { set("PATH", (root_ / "items").string()); }

    [[nodiscard]] bool opener_ran() const { return std::filesystem::exists(record()); }

    // The opener's record ("<argument count>\n<each argument>\n"), once it has run.
    [[nodiscard]] std::optional<std::string> wait_for_opener() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (opener_ran()) {
                std::ostringstream text;
                text << std::ifstream(record()).rdbuf();
                return text.str();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    // Waits until no child of this process is left unreaped.
    [[nodiscard]] static bool wait_until_no_zombie_children() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!has_zombie_child()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    [[nodiscard]] std::filesystem::path record() const { return root_ / "opener-record"; }

    void set(const std::string& name, const std::string& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    static bool has_zombie_child() {
        const std::string parent = std::to_string(::getpid());
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // pid (comm) state ppid ...: the command name may hold blanks, so read after ')'.
            const auto close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 1));
            std::string state;
            std::string ppid;
            rest >> state >> ppid;
            if (ppid == parent && state == "Z") return true;
        }
        return false;
    }

    std::filesystem::path root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace quistal::test_support
