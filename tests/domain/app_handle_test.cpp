// The shell's application handle when the system cannot start another thread: the address space
// is capped just above what the process uses, so a new thread's stack cannot be mapped. Each case
// runs in a fresh process of its own (a death test re-run), where no stack of an earlier thread
// is kept for reuse.
#include "domain/app_handle.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace quistal::app {
namespace {

// Caps the address space at what the process maps now plus a little, enough for small
// allocations but not for a thread's stack.
void leave_no_room_for_a_thread_stack() {
    std::ifstream status("/proc/self/status");
    std::string line;
    long long kib = 0;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:")) kib = std::atoll(line.c_str() + 7);
    }
    const rlim_t cap = static_cast<rlim_t>(kib + 2048) * 1024;
    const rlimit limit{cap, cap};
    if (kib == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
        std::fputs("cannot cap the address space\n", stderr);
        std::_Exit(2);
    }
}

// The shell's thread starts, with events going nowhere.
class ShellLikeHandle final : public AppHandle {
public:
    void emit(const events::BackendEvent&) noexcept override {}
};

class AppHandleThreadStart : public ::testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "the sanitizers' runtime needs more address space than the cap leaves";
#endif
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

TEST_F(AppHandleThreadStart, TrySpawnAnswersTheReasonAndTheProcessGoesOn) {
    EXPECT_EXIT(
        {
            leave_no_room_for_a_thread_stack();
            ShellLikeHandle handle;
            const auto started = handle.try_spawn_thread("refused", [] { std::_Exit(3); });
            if (started || !started.error().starts_with("failed to spawn thread: ")) std::_Exit(4);
            std::fprintf(stderr, "answered: %s\n", started.error().c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "answered: failed to spawn thread: .+");
}

TEST_F(AppHandleThreadStart, SpawnStillEndsTheProcess) {
    EXPECT_DEATH(
        {
            leave_no_room_for_a_thread_stack();
            ShellLikeHandle handle;
            handle.spawn_thread("refused", [] { std::_Exit(3); });
            std::_Exit(0);
        },
        "^failed to spawn thread\n$");
}

}  // namespace
}  // namespace quistal::app
