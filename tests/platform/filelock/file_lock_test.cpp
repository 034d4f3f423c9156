// Advisory file locks on real files: holders exclude each other, a waiter gets the lock when the
// holder lets go, children the holder starts never keep it, and failures say which file.
#include "platform/filelock/file_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "../../support/running_child.h"
#include "../../support/temp_dir.h"

namespace quistal::filelock {
namespace {

using test_support::TempDir;

bool is_busy(const std::expected<FileLock, std::variant<FileLock::Busy, std::string>>& attempt) {
    return !attempt && std::holds_alternative<FileLock::Busy>(attempt.error());
}

TEST(FileLock, AHolderExcludesEveryOtherUntilItLetsGo) {
    TempDir dir;
    const auto path = dir / "folder.lock";
    {
        auto held = FileLock::try_acquire(path);
        ASSERT_TRUE(held);
        // A second open of the same file, even in this process, is another holder.
        EXPECT_TRUE(is_busy(FileLock::try_acquire(path)));
        // Moving the lock keeps it held.
        FileLock moved = std::move(*held);
        EXPECT_TRUE(is_busy(FileLock::try_acquire(path)));
    }
    EXPECT_TRUE(FileLock::try_acquire(path));
}

TEST(FileLock, AWaiterGetsTheLockOnlyOnceTheHolderLetsGo) {
    TempDir dir;
    const auto path = dir / "folder.lock";
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held);
    std::atomic<bool> released{false};
    std::atomic<bool> acquired_before_release{false};
    std::thread waiter([&] {
        auto turn = FileLock::acquire(path);
        ASSERT_TRUE(turn) << turn.error();
        acquired_before_release = !released.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    { FileLock let_go = std::move(*held); }
    waiter.join();
    EXPECT_FALSE(acquired_before_release);
}

// A child that outlives the holder's lock (a file manager started by the application, say) must
// not keep the folder locked.
TEST(FileLock, AChildStartedWhileHoldingDoesNotKeepTheLock) {
    TempDir dir;
    const auto path = dir / "folder.lock";
    auto held = FileLock::try_acquire(path);
    ASSERT_TRUE(held);
    quistal::testing::RunningChild child({"/bin/sleep", "30"});
    ASSERT_TRUE(child.started());
    { FileLock let_go = std::move(*held); }
    const auto again = FileLock::try_acquire(path);
    EXPECT_TRUE(again) << (is_busy(again) ? "busy: the child kept it" : std::get<std::string>(again.error()));
}

TEST(FileLock, NotesAndFailuresNameTheFile) {
    TempDir dir;
    const auto path = dir / "folder.lock";
    {
        auto held = FileLock::try_acquire(path);
        ASSERT_TRUE(held);
        ASSERT_TRUE(held->write_note("123456"));
        ASSERT_TRUE(held->write_note("42"));
        EXPECT_EQ(read_note(path), "42");
    }
    EXPECT_EQ(read_note(dir / "never-made.lock"), "");

    const auto missing = dir / "no-folder" / "folder.lock";
    const auto waited = FileLock::acquire(missing);
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), "failed to open " + missing.string() + ": No such file or directory (os error 2)");
    const auto tried = FileLock::try_acquire(missing);
    ASSERT_FALSE(tried);
    EXPECT_EQ(std::get<std::string>(tried.error()), waited.error());
}

}  // namespace
}  // namespace quistal::filelock
