// The recursive watcher on real folders with the real inotify instance. Absence of an event is
// proved by order, never by waiting: inotify delivers one instance's events in the order they
// happened, so once the event of a later "sentinel" change has arrived, an event of an earlier
// change would have arrived before it.
#include "platform/fswatch/fswatch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../../catalog/catalog_fixture.h"
#include "../../support/large_tree.h"
#include "../../support/small_watch_limit.h"
#include "../../support/thread_gate.h"

namespace quistal::fswatch {
namespace {

namespace fs = std::filesystem;
using db::testing::TempFolder;
using test_support::SmallWatchLimit;
using namespace std::chrono_literals;

// The temporary stream closes at the end of the statement, so the file is complete before this
// returns. A new file gives the watcher a creation followed by a modification, which is why tests
// wait for `modified` when they need the whole write to be over.
void write_file(const fs::path& path, const std::string& text = "x") {
    std::ofstream(path) << text;
}

// Keeps every result the callback receives; the test thread waits for the ones it expects.
class Results {
public:
    // The returned function keeps a pointer to this object and runs on the watcher's thread, so a
    // `Results` has to outlive the watcher it was given to.
    Callback callback() {
        return [this](Result result) {
            // The gate comes before the lock. A watcher thread stopped here does not own `mutex_`,
            // so the test thread can still read results while the gate is held.
            gate_.pass();
            const std::lock_guard lock(mutex_);
            results_.push_back(std::move(result));
            arrived_.notify_all();
        };
    }

    // Every path reported with `kind`, in order.
    std::vector<fs::path> paths(EventKind kind) const {
        // Returns a copy made under the lock, since the watcher's thread may append at any time.
        // The paths of one result stay together and in their order, and errors are skipped.
        std::lock_guard lock(mutex_);
        std::vector<fs::path> found;
        for (const Result& result : results_) {
            if (result && result->kind == kind) found.insert(found.end(), result->paths.begin(), result->paths.end());
        }
        return found;
    }
    // Every path reported with any kind.
    std::vector<fs::path> all_paths() const {
        std::lock_guard lock(mutex_);
        std::vector<fs::path> found;
        for (const Result& result : results_) {
            if (result) found.insert(found.end(), result->paths.begin(), result->paths.end());
        }
        return found;
    }
    std::vector<std::string> errors() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const Result& result : results_) {
            if (!result) found.push_back(result.error());
        }
        return found;
    }

    // Waits until `path` has been reported with `kind`.
    bool wait_for(EventKind kind, const fs::path& path) {
        // Searches everything recorded so far, so an event that came before the call counts and
        // the wait ends at once. A second event with the same kind and path therefore cannot be
        // awaited this way; tests use a new file name instead.
        return wait([&] {
            for (const Result& result : results_) {
                if (result && result->kind == kind && std::ranges::count(result->paths, path) > 0) return true;
            }
            return false;
        });
    }
    // Satisfied by any error since the fixture was built, including one that an earlier step
    // caused.
    bool wait_for_error() {
        return wait([&] { return std::ranges::any_of(results_, [](const Result& r) { return !r; }); });
    }

    // While held, the watcher's thread stops in the callback and the system's queue fills up.
    void hold() { gate_.hold(); }
    void release() { gate_.release(); }

private:
    template <typename Done>
    bool wait(Done done) {
        // `done` runs with the lock held, so it may read `results_` directly but must not call
        // `paths()` or `errors()`, which would lock the same mutex again.
        std::unique_lock lock(mutex_);
        // Returns the last value of `done`, so false means the event did not come within 20
        // seconds. A passing test does not wait that long, because each new result wakes the
        // check.
        return arrived_.wait_for(lock, 20s, done);
    }

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Result> results_;
    test_support::ThreadGate gate_;
};

class FileWatcherTest : public ::testing::Test {
protected:
    void SetUp() override { start(); }

    // Tests that need options call this again after `SetUp`, since options are given only at
    // creation. `results_` is not cleared and keeps what the earlier watcher reported.
    void start(Options options = {}) {
        // The old watcher is destroyed before its successor is created, so two of them do not
        // exist side by side.
        watcher_.reset();
        auto created = FileWatcher::create(results_.callback(), std::move(options));
        ASSERT_TRUE(created.has_value()) << created.error();
        watcher_ = std::move(*created);
    }

    fs::path make_folder(const std::string& relative) {
        const fs::path path = folder_.path() / relative;
        fs::create_directories(path);
        return path;
    }

    // Returns void because the `ASSERT_` macros leave the function with a plain return. A failure
    // ends this helper, not the test that called it.
    void watch(const fs::path& root) {
        auto watched = watcher_->watch(root);
        ASSERT_TRUE(watched.has_value()) << watched.error();
    }

    // Writes a sentinel file in `folder` and waits for its event: every earlier change has been
    // delivered by then.
    void sync_through(const fs::path& folder) {
        // The counter makes each name new. `wait_for` searches the whole history, so a reused name
        // would be satisfied by an older sentinel and prove nothing. `folder` has to be watched
        // itself, but it may belong to another root of the same watcher, since the order holds
        // across roots.
        const fs::path sentinel = folder / ("sentinel-" + std::to_string(++sentinels_));
        write_file(sentinel);
        ASSERT_TRUE(results_.wait_for(EventKind::modified, sentinel)) << sentinel;
    }

    // Members are destroyed in reverse order: the watcher first, then the results its callback
    // points to, then the folder on disk. Moving `watcher_` above `results_` would leave the
    // callback with a dangling pointer.
    TempFolder folder_;
    Results results_;
    std::unique_ptr<FileWatcher> watcher_;
    int sentinels_ = 0;
};

TEST_F(FileWatcherTest, ReportsChangesAnywhereInTheTreeWithFullPathsAndKinds) {
    const fs::path root = make_folder("lib");
    const fs::path deep = make_folder("lib/a/b/c");
    watch(root);

    write_file(root / "top.jpg");
    write_file(deep / "deep.jpg");
    ASSERT_TRUE(results_.wait_for(EventKind::modified, deep / "deep.jpg"));
    // A change of permissions touches no content, so it has to arrive as `metadata` and must not
    // add a second `modified` entry to the list compared below.
    fs::permissions(deep / "deep.jpg", fs::perms::owner_read);
    ASSERT_TRUE(results_.wait_for(EventKind::metadata, deep / "deep.jpg"));
    fs::remove(root / "top.jpg");
    ASSERT_TRUE(results_.wait_for(EventKind::removed, root / "top.jpg"));

    // Comparing whole lists checks order and absence of duplicates together: two files written
    // once each give exactly two entries, with the top one first.
    EXPECT_EQ(results_.paths(EventKind::created), (std::vector<fs::path>{root / "top.jpg", deep / "deep.jpg"}));
    EXPECT_EQ(results_.paths(EventKind::modified), (std::vector<fs::path>{root / "top.jpg", deep / "deep.jpg"}));
    EXPECT_TRUE(results_.errors().empty());
}

TEST_F(FileWatcherTest, NewSubFoldersAreWatchedAndWhatTheyAlreadyHoldIsReported) {
    const fs::path root = make_folder("lib");
    watch(root);

    // Made in one go, faster than the watcher can register each level.
    const fs::path nested = make_folder("lib/new/inner/most");
    write_file(nested / "early.jpg");
    // A kernel watch tells only of changes made after it was added. A file written before that has
    // to be found by listing the new folder, and it is reported as `created` either way.
    ASSERT_TRUE(results_.wait_for(EventKind::created, nested / "early.jpg"));
    // The watcher has reached the innermost folder by now, so this write has to come in through
    // that folder's own watch.
    write_file(nested / "later.jpg");
    EXPECT_TRUE(results_.wait_for(EventKind::modified, nested / "later.jpg"));
}

TEST_F(FileWatcherTest, RenamedSubFolderReportsUnderItsNewPath) {
    const fs::path root = make_folder("lib");
    make_folder("lib/old/inner");
    watch(root);

    // A kernel watch follows the folder itself, not its name. After the rename the watches still
    // work, but the paths the watcher builds from them have to change, also for `inner`, which got
    // no event of its own.
    fs::rename(root / "old", root / "new");
    ASSERT_TRUE(results_.wait_for(EventKind::renamed, root / "new"));
    write_file(root / "new/inner/photo.jpg");
    ASSERT_TRUE(results_.wait_for(EventKind::modified, root / "new/inner/photo.jpg"));

    const auto renamed = results_.paths(EventKind::renamed);
    // The old path comes first and the new one second, and each is there once.
    EXPECT_EQ(renamed, (std::vector<fs::path>{root / "old", root / "new"}));
}

TEST_F(FileWatcherTest, FoldersMovedInAreWatchedAndFoldersMovedOutAreNot) {
    const fs::path root = make_folder("lib");
    const fs::path outside = make_folder("outside/sub");
    write_file(outside / "inside.jpg");
    make_folder("lib/leaving");
    watch(root);

    // The kernel reports only the moved folder. What it already contains, such as
    // `sub/inside.jpg`, makes no event, so the watcher has to list the arrived tree and report the
    // file as `created`.
    fs::rename(folder_.path() / "outside", root / "arrived");
    ASSERT_TRUE(results_.wait_for(EventKind::moved_in, root / "arrived"));
    EXPECT_TRUE(results_.wait_for(EventKind::created, root / "arrived/sub/inside.jpg"));
    write_file(root / "arrived/sub/new.jpg");
    EXPECT_TRUE(results_.wait_for(EventKind::modified, root / "arrived/sub/new.jpg"));

    // The watch on `leaving` would go with the folder to its new place, so the watcher has to drop
    // it when the folder leaves the tree.
    fs::rename(root / "leaving", folder_.path() / "gone");
    ASSERT_TRUE(results_.wait_for(EventKind::moved_out, root / "leaving"));
    write_file(folder_.path() / "gone/unseen.jpg");
    sync_through(root);
    // Only the file name is compared, because a watch left behind could report the file under its
    // former path in the tree.
    for (const fs::path& path : results_.all_paths()) {
        EXPECT_EQ(path.filename().string().find("unseen"), std::string::npos) << path;
    }
}

TEST_F(FileWatcherTest, LinksBelowTheRootAreNotFollowed) {
    const fs::path root = make_folder("lib");
    const fs::path elsewhere = make_folder("elsewhere");
    fs::create_directory_symlink(elsewhere, root / "link");
    watch(root);

    // Written through the real path. If the link had been followed, this would appear as
    // `lib/link/outside.jpg` before the sentinel.
    write_file(elsewhere / "outside.jpg");
    sync_through(root);
    EXPECT_EQ(std::ranges::count(results_.all_paths(), root / "link/outside.jpg"), 0);
}

TEST_F(FileWatcherTest, RootThatIsALinkReportsUnderTheLinkAndSharesEventsWithItsTarget) {
    const fs::path real = make_folder("real");
    make_folder("real/sub");
    const fs::path link = folder_.path() / "link";
    fs::create_directory_symlink(real, link);
    // Both roots lead to the same folders, and inotify has one watch per folder in an instance.
    // One kernel event therefore has to be reported twice, once under each root's path.
    watch(link);
    watch(real);

    write_file(real / "sub/photo.jpg");
    ASSERT_TRUE(results_.wait_for(EventKind::modified, link / "sub/photo.jpg"));
    // Waiting for the link's path says nothing yet about the target's path or about duplicates;
    // the sentinel makes both counts final.
    sync_through(real);
    const auto modified = results_.paths(EventKind::modified);
    EXPECT_EQ(std::ranges::count(modified, link / "sub/photo.jpg"), 1);
    EXPECT_EQ(std::ranges::count(modified, real / "sub/photo.jpg"), 1);

    // Unwatching the link leaves the target's watches in place.
    ASSERT_TRUE(watcher_->unwatch(link).has_value());
    write_file(real / "sub/second.jpg");
    ASSERT_TRUE(results_.wait_for(EventKind::modified, real / "sub/second.jpg"));
    EXPECT_EQ(std::ranges::count(results_.all_paths(), link / "sub/second.jpg"), 0);
}

TEST_F(FileWatcherTest, RemovedRootIsReportedAndAWatchOfItsReplacementHasNoStaleOrDoubleEvents) {
    const fs::path root = make_folder("lib");
    make_folder("lib/sub");
    watch(root);
    ASSERT_TRUE(watcher_->watch_is_current(root));

    // The contents go before the root does, so the removal of `sub` is an ordinary event, while
    // the loss of the root itself arrives as an error.
    fs::remove_all(root);
    ASSERT_TRUE(results_.wait_for_error());
    EXPECT_TRUE(results_.wait_for(EventKind::removed, root / "sub"));
    EXPECT_NE(results_.errors().front().find("removed"), std::string::npos) << results_.errors().front();
    EXPECT_FALSE(watcher_->watch_is_current(root));

    // The same paths now name new folders. State kept for the old ones must neither block the new
    // watch nor be used beside it.
    make_folder("lib/sub");
    watch(root);
    write_file(root / "sub/photo.jpg");
    ASSERT_TRUE(results_.wait_for(EventKind::modified, root / "sub/photo.jpg"));
    sync_through(root);
    // A count of 2 would mean that the former registration still reports next to the new one.
    EXPECT_EQ(std::ranges::count(results_.paths(EventKind::modified), root / "sub/photo.jpg"), 1);
}

TEST_F(FileWatcherTest, RootReplacedBehindTheWatcherIsNotCurrentUntilWatchedAgain) {
    const fs::path first = make_folder("first");
    const fs::path second = make_folder("second");
    const fs::path link = folder_.path() / "lib";
    fs::create_directory_symlink(first, link);
    watch(link);
    EXPECT_TRUE(watcher_->watch_is_current(link));

    // Neither target folder changes here, and the folder that contains the link is not watched, so
    // no event tells of the swap. `watch_is_current` has to find out by looking at what the path
    // leads to now.
    fs::remove(link);
    fs::create_directory_symlink(second, link);
    EXPECT_FALSE(watcher_->watch_is_current(link));

    watch(link);
    EXPECT_TRUE(watcher_->watch_is_current(link));
    // The old target is written first on purpose: if it were still watched, its event would have
    // arrived before the one awaited below.
    write_file(first / "old-target.jpg");
    write_file(second / "new-target.jpg");
    ASSERT_TRUE(results_.wait_for(EventKind::modified, link / "new-target.jpg"));
    EXPECT_EQ(std::ranges::count(results_.all_paths(), link / "old-target.jpg"), 0);
}

TEST_F(FileWatcherTest, UnwatchedRootReportsNothingMore) {
    const fs::path root = make_folder("lib");
    const fs::path other = make_folder("other");
    watch(root);
    watch(other);

    ASSERT_TRUE(watcher_->unwatch(root).has_value());
    write_file(root / "after.jpg");
    // The sentinel goes through `other`, since `root` can no longer report one. Both roots share
    // one queue, so the order still proves that nothing came from `root`.
    sync_through(other);
    EXPECT_EQ(std::ranges::count(results_.all_paths(), root / "after.jpg"), 0);
    // Unwatching a root that is not registered is an error, not a silent success.
    EXPECT_FALSE(watcher_->unwatch(root).has_value());
}

TEST_F(FileWatcherTest, FoldersThatCannotBeWatchedAreRefused) {
    write_file(folder_.path() / "file.jpg");
    EXPECT_FALSE(watcher_->watch(folder_.path() / "file.jpg").has_value());
    EXPECT_FALSE(watcher_->watch(folder_.path() / "absent").has_value());
}

TEST_F(FileWatcherTest, ExcludedFolderInsideAWatchedTreeIsNeverWatched) {
    const fs::path root = make_folder("home");
    const fs::path data = make_folder("home/.local/share/app");
    // Replaces the watcher made by `SetUp`, which had no exclusions.
    start(Options{.excluded_folders = {data}, .add_watch = {}});
    watch(root);

    write_file(data / "catalogue.sqlite3");
    sync_through(root);
    EXPECT_EQ(std::ranges::count(results_.all_paths(), data / "catalogue.sqlite3"), 0);

    // Reached through another path, it is still the same folder.
    const fs::path alias = folder_.path() / "alias";
    fs::create_directory_symlink(root, alias);
    // The tree is now watched under a second name, below which the excluded folder has a different
    // path. Comparing path texts alone would let it through.
    watch(alias);
    write_file(data / "thumb.jpg");
    sync_through(root);
    EXPECT_EQ(std::ranges::count(results_.all_paths(), alias / ".local/share/app/thumb.jpg"), 0);

    // A folder below the excluded one is refused as a root of its own too, with an error that
    // gives the reason.
    const auto inside = watcher_->watch(make_folder("home/.local/share/app/thumbnails"));
    ASSERT_FALSE(inside.has_value());
    EXPECT_NE(inside.error().find("data folder"), std::string::npos) << inside.error();
}

TEST_F(FileWatcherTest, RootRefusedAtTheLimitNamesTheLimitAndRegistersNothing) {
    const fs::path root = make_folder("lib");
    const fs::path other = make_folder("other");
    start(Options{.excluded_folders = {}, .add_watch = SmallWatchLimit::add_watch(std::make_shared<SmallWatchLimit>(1))});
    // Takes the only watch there is, so the next root cannot even register its top folder. That is
    // a refusal; a gap needs a root that is itself watched.
    watch(other);

    const auto refused = watcher_->watch(root);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("fs.inotify.max_user_watches"), std::string::npos) << refused.error();
    EXPECT_FALSE(watcher_->watch_is_current(root));
    // False here means there is nothing to fill: a refused root leaves no gap behind to be
    // retried.
    EXPECT_FALSE(watcher_->fill_watch_gap(root));
    write_file(root / "top.jpg");
    sync_through(other);
    // The only results allowed are those of the sentinel, which lies directly in `other`. Even one
    // event for `top.jpg` would fail here.
    for (const fs::path& path : results_.all_paths()) EXPECT_EQ(path.parent_path(), other) << path;
}

// Folders refused at the limit while a root is registered are its gap: the rest stays watched,
// and only the refused folders are tried again, until the limit frees.
TEST_F(FileWatcherTest, FoldersRefusedAtTheLimitAreTheRootsGapAndAreWatchedOnceTheLimitFrees) {
    const fs::path root = make_folder("lib");
    std::vector<fs::path> below;
    // Four names with one folder inside each make the eight folders below the root.
    for (const char* name : {"a", "b", "c", "d"}) {
        below.push_back(make_folder(std::string("lib/") + name));
        below.push_back(make_folder(std::string("lib/") + name + "/deeper"));
    }
    const fs::path other = make_folder("other");
    // "other", the root and three of the eight folders below it.
    auto limit = std::make_shared<SmallWatchLimit>(5);
    start(Options{.excluded_folders = {}, .add_watch = SmallWatchLimit::add_watch(limit)});
    watch(other);
    watch(root);
    const auto gap = watcher_->watch_gap(root);
    ASSERT_TRUE(gap.has_value());
    EXPECT_NE(gap->find("fs.inotify.max_user_watches"), std::string::npos) << *gap;
    // The message has to name the root it concerns, followed by a colon.
    EXPECT_NE(gap->find(root.string() + ":"), std::string::npos) << *gap;

    // Writes one file into each of the eight folders and the root, then counts how many were
    // reported, which is the number of those folders being watched. Each round needs its own name,
    // because the count covers the whole history. The sentinel goes through `other`, which has its
    // watch from the start.
    const auto photos_reported = [&](const std::string& name) {
        for (const fs::path& folder : below) write_file(folder / name);
        write_file(root / name);
        sync_through(other);
        return std::ranges::count_if(results_.paths(EventKind::modified),
                                     [&](const fs::path& path) { return path.filename() == name; });
    };
    // The root and the three folders that fitted: 5 watches less the one for `other`.
    EXPECT_EQ(photos_reported("first.jpg"), 4);

    // Still at the limit: one refused folder is tried, not the tree.
    std::size_t calls = limit->calls();
    // Returns false when no folder could be added. The first refusal ends the attempt, so retrying
    // a large gap at the limit costs a single call.
    EXPECT_FALSE(watcher_->fill_watch_gap(root));
    EXPECT_EQ(limit->calls() - calls, 1U);
    EXPECT_TRUE(watcher_->watch_gap(root).has_value());

    limit->raise_to(100);
    calls = limit->calls();
    EXPECT_TRUE(watcher_->fill_watch_gap(root));
    EXPECT_EQ(limit->calls() - calls, 5U);  // each folder refused, once
    EXPECT_FALSE(watcher_->watch_gap(root).has_value());
    // With the gap closed the result is false again, so true stands for progress and not for the
    // absence of a gap.
    EXPECT_FALSE(watcher_->fill_watch_gap(root));
    // The root and all eight folders.
    EXPECT_EQ(photos_reported("second.jpg"), 9);
}

// A refused folder renamed inside the tree is tried again under its new name.
TEST_F(FileWatcherTest, RefusedFolderRenamedInsideTheTreeIsWatchedUnderItsNewName) {
    const fs::path root = make_folder("lib");
    auto limit = std::make_shared<SmallWatchLimit>(1);
    start(Options{.excluded_folders = {}, .add_watch = SmallWatchLimit::add_watch(limit)});
    watch(root);
    // The root's own watch reports the new folder, though the folder itself gets no watch because
    // the limit of 1 is used up.
    fs::create_directory(root / "old");
    ASSERT_TRUE(results_.wait_for(EventKind::created, root / "old"));
    // The report of `old` alone does not show that the attempt to watch it is over. The sentinel
    // comes later in the queue, so the refusal is known once it arrives.
    sync_through(root);
    ASSERT_TRUE(watcher_->watch_gap(root).has_value());

    fs::rename(root / "old", root / "new");
    ASSERT_TRUE(results_.wait_for(EventKind::renamed, root / "new"));
    // Leaves room for exactly one more watch. A retry under the name `old` would fail, since that
    // path no longer exists.
    limit->raise_to(2);
    EXPECT_TRUE(watcher_->fill_watch_gap(root));
    EXPECT_FALSE(watcher_->watch_gap(root).has_value());
    write_file(root / "new/photo.jpg");
    EXPECT_TRUE(results_.wait_for(EventKind::modified, root / "new/photo.jpg"));
}

// The kernel's own limit, lowered in a user namespace of a child process so that nothing else
// on the machine is affected. Skipped where the machine does not allow user namespaces.
TEST_F(FileWatcherTest, SystemWatchLimitLeavesAGapAndUnwatchingGivesEveryWatchBack) {
    // `big` needs 26 watches, itself and 25 folders, which is more than 20. `small` needs exactly
    // 20, itself and 19 folders, so it fits only if not a single watch of `big` is still taken.
    constexpr int kLimit = 20;
    const fs::path big = make_folder("big");
    for (int i = 0; i < kLimit + 5; ++i) make_folder("big/folder-" + std::to_string(i));
    const fs::path small = make_folder("small");
    for (int i = 0; i < kLimit - 1; ++i) make_folder("small/folder-" + std::to_string(i));
    // A forked child has only the thread that called fork. The watcher goes first, so the child
    // does not inherit one whose thread is gone.
    watcher_.reset();

    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Sends the text to the parent and ends the child. `_exit` runs no destructors, so the
        // child does not delete the temporary folder the parent still uses. Since this does not
        // return, the code below may use a value right after checking it.
        auto report = [&](const std::string& text, int code) {
            [[maybe_unused]] auto written = ::write(pipe_fds[1], text.data(), text.size());
            ::_exit(code);
        };
        // The kernel allows this only in a process with a single thread, which the child is. Exit
        // code 77 tells the parent to skip.
        if (::unshare(CLONE_NEWUSER) != 0) report("user namespaces are not available here", 77);
        std::ofstream limit("/proc/sys/user/max_inotify_watches");
        limit << kLimit;
        // The number may sit in the stream's buffer until the file is closed, so a refusal by the
        // kernel can show only after this.
        limit.close();
        if (!limit) report("cannot lower the watch limit in a user namespace", 77);
        Results results;
        // Created after the namespace was entered and the limit lowered, so its watches count
        // against the low limit.
        auto watcher = FileWatcher::create(results.callback());
        if (!watcher) report(watcher.error(), 1);
        if (auto partly = (*watcher)->watch(big); !partly) report("beyond the limit: " + partly.error(), 1);
        const auto gap = (*watcher)->watch_gap(big);
        if (!gap) report("a tree beyond the limit was watched whole", 1);
        if (gap->find("max_user_watches") == std::string::npos) report(*gap, 1);
        // `big` has used up the limit, so the root of `small` cannot get a watch and the whole
        // call is refused.
        const auto refused = (*watcher)->watch(small);
        if (refused) report("a root was watched at the limit", 1);
        if (refused.error().find("max_user_watches") == std::string::npos) report(refused.error(), 1);
        if (auto dropped = (*watcher)->unwatch(big); !dropped) report(dropped.error(), 1);
        // Only possible when unwatching gave back every watch the tree had taken.
        if (auto fits = (*watcher)->watch(small); !fits) report("after unwatching: " + fits.error(), 1);
        if ((*watcher)->watch_gap(small)) report("after unwatching: " + *(*watcher)->watch_gap(small), 1);
        report(*gap, 0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    // Reads until the pipe is closed on all writing ends, which is why the parent closed its own
    // copy first. Waiting for the child comes after, so a long message cannot block it on a full
    // pipe.
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code and fails here.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << message;
    EXPECT_EQ(WEXITSTATUS(status), 0) << message;
}

using test_support::inotify_queue_limit;
using test_support::LargeTree;

// Watches more folders than the kernel's event queue holds.
class LargeTreeTest : public FileWatcherTest {
protected:
    void SetUp() override {
        const long limit = inotify_queue_limit();
        // Decided before the tree is built, since that is the expensive part. Skipping in `SetUp`
        // also keeps the test body from running.
        if (limit == 0 || limit > 100'000) GTEST_SKIP() << "event queue size unknown or too large: " << limit;
        tree_.emplace();
        FileWatcherTest::SetUp();
    }
    // Members of this class are destroyed before those of the base, so without this the tree would
    // be deleted while the watcher still runs.
    void TearDown() override { watcher_.reset(); }

    // Stops the watcher's thread at its next result and makes twice as many changes as the queue
    // holds, in `folder`; the thread stays held until `results_.release()`. Two files take turns,
    // since a change repeating the last queued one is merged with it.
    void overflow_the_queue_in(const fs::path& folder) {
        write_file(folder / "a");
        write_file(folder / "b");
        // Both files' first events are through before the gate closes, so the thread is stopped by
        // one of the changes below.
        sync_through(folder);
        results_.hold();
        for (long i = 0; i < 2 * inotify_queue_limit(); ++i) {
            // In groups of four: `a` read-only, `b` read-only, `a` full, `b` full. Neighbouring
            // events differ in their file name, and each file's mode really changes from one turn
            // to the next. A queue of 16384 would get 32768 changes.
            fs::permissions(folder / (i % 2 == 0 ? "a" : "b"),
                            i % 4 < 2 ? fs::perms::owner_read : fs::perms::owner_all);
        }
    }

    // Optional, so that the tree is built only once `SetUp` has decided not to skip.
    std::optional<LargeTree> tree_;
};

TEST_F(LargeTreeTest, QueueOverflowGivesOneErrorAndOneRescanPerRootAndEveryRootIsWatchedAgain) {
    const fs::path root = tree_->root();
    const fs::path other = make_folder("other");
    watch(root);
    watch(other);

    overflow_the_queue_in(other);
    results_.release();

    ASSERT_TRUE(results_.wait_for(EventKind::rescan, root));
    // Anything the recovery itself caused would be queued before this.
    sync_through(root);
    sync_through(other);
    const auto errors = results_.errors();
    ASSERT_EQ(errors.size(), 1U) << errors.back();
    EXPECT_NE(errors.front().find("overflowed"), std::string::npos) << errors.front();
    auto rescanned = results_.paths(EventKind::rescan);
    // The order in which roots are rescanned is not part of the check, so the list is sorted
    // before it is compared.
    std::ranges::sort(rescanned);
    EXPECT_EQ(rescanned, (std::vector<fs::path>{root, other}));

    // Watches made again from scratch still cover new folders, deep ones too.
    fs::create_directory(root / "p7/after");
    ASSERT_TRUE(results_.wait_for(EventKind::created, root / "p7/after"));
    write_file(root / "p7/after/photo.jpg");
    EXPECT_TRUE(results_.wait_for(EventKind::modified, root / "p7/after/photo.jpg"));
    // This folder was there before the overflow, so the write shows that the existing depths were
    // registered again, not only new folders.
    write_file(root / "p99/s0/deep.jpg");
    EXPECT_TRUE(results_.wait_for(EventKind::modified, root / "p99/s0/deep.jpg"));
}

// Real changes that overflowed the queue are reported even when a release reads the queue in
// place of the watcher's thread: the release drops its own removal events, nothing else.
TEST_F(LargeTreeTest, OverflowReadByAReleaseIsStillReported) {
    const fs::path big = tree_->root();
    const fs::path other = make_folder("other");
    watch(big);
    watch(other);

    overflow_the_queue_in(other);
    // The watcher's thread is still stopped in the callback, so unwatching must work without
    // waiting for it and has to deal with the full queue itself.
    ASSERT_TRUE(watcher_->unwatch(big).has_value());
    results_.release();

    ASSERT_TRUE(results_.wait_for(EventKind::rescan, other));
    sync_through(other);
    const auto errors = results_.errors();
    ASSERT_EQ(errors.size(), 1U) << errors.back();
    EXPECT_NE(errors.front().find("overflowed"), std::string::npos) << errors.front();
    // Only `other` is rescanned, because `big` is no longer a root when the overflow is reported.
    EXPECT_EQ(results_.paths(EventKind::rescan), std::vector<fs::path>{other});
}

// Every way a large tree's watches are released at once, beside another watched root: nothing
// of the release may reach the other root as lost events or a rescan.
TEST_F(LargeTreeTest, ReleasingMoreWatchesThanTheQueueHoldsLosesNoEvents) {
    const fs::path big = tree_->root();
    const fs::path other = make_folder("other");

    // Errors as such are allowed, since the second case causes one on purpose; only an overflow or
    // a rescan counts as loss. The sentinel also shows that `other` is still being reported.
    const auto expect_nothing_lost = [&](const char* release) {
        sync_through(other);
        for (const std::string& error : results_.errors()) {
            EXPECT_EQ(error.find("overflowed"), std::string::npos) << release << ": " << error;
        }
        EXPECT_TRUE(results_.paths(EventKind::rescan).empty()) << release;
    };

    watch(other);
    {
        SCOPED_TRACE("unwatch");
        watch(big);
        ASSERT_TRUE(watcher_->unwatch(big).has_value());
        expect_nothing_lost("unwatch");
    }
    {
        SCOPED_TRACE("the root moved away");
        watch(big);
        fs::rename(big, tree_->scratch() / "moved");
        ASSERT_TRUE(results_.wait_for_error());
        // Looking at the first error also shows that the unwatch step before it produced none.
        EXPECT_NE(results_.errors().front().find("moved away"), std::string::npos) << results_.errors().front();
        expect_nothing_lost("root moved away");
    }
}

}  // namespace
}  // namespace quistal::fswatch
