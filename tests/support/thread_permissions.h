// Runs a piece of a test on a thread for which file permission bits apply, even when the test
// process runs as root (as it does in CI), so that tests of unreadable files and folders run
// everywhere instead of being skipped.
//
// Threads: the work runs on a thread of its own, which is joined before the call returns; only
// that thread loses its permission override, the test's own thread keeps it.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace quistal::test_support {

// Takes CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH out of the calling thread's effective set, so
// that permission bits apply to it even when it runs as root. Other threads keep theirs.
inline bool stop_overriding_permissions_in_this_thread() {
    __user_cap_header_struct header{.version = _LINUX_CAPABILITY_VERSION_3, .pid = 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        data[CAP_TO_INDEX(capability)].effective &= ~CAP_TO_MASK(capability);
    }
    return ::syscall(SYS_capset, &header, data) == 0;
}

// Runs `work` on a new thread without the permission override and answers whether it ran
// (false when the override could not be dropped; `work` did not run then).
inline bool run_where_permissions_apply(const std::function<void()>& work) {
    bool ran = false;
    std::thread thread([&] {
        if (!stop_overriding_permissions_in_this_thread()) return;
        work();
        ran = true;
    });
    thread.join();
    return ran;
}

}  // namespace quistal::test_support
