// A recursive file-system watcher: reports changes anywhere below the folders it is given, with
// the kind of change and full paths, to a callback that runs on the watcher's own thread.
//
// `watch(root)` watches the folder and every sub-folder below it. Symbolic links below the root
// are not followed (a root that is itself a link is followed, and paths are reported under the
// root as given). Sub-folders created or moved in later are watched as they appear, and the
// entries already inside them are reported; a sub-folder renamed inside the tree keeps reporting
// under its new path; one moved out of the tree or removed stops being watched. A change to a
// file is reported when its writer closes it, so that one save is one event.
//
// Results are events or errors. Errors never stop the watcher: a lost-events overflow (every
// root is then registered again and reported once, as one error and one `rescan` event of the
// roots' paths), and a watched root removed or moved away (its watches are dropped;
// `watch_is_current` answers false). A folder that the system refuses at its watch limit, whether
// met while a root is registered or by a sub-folder that appears later, is no result: the folders
// watched so far stay, the refused ones are the root's gap (`watch_gap` answers why), and
// `fill_watch_gap` tries those folders, and only those, again. A `watch` call that fails
// registers nothing. Releasing watches, even
// hundreds of thousands, and recovering from an overflow never overflow the system's event queue
// themselves: only real changes can.
//
// Folders listed in `Options::excluded_folders` are told apart by device and inode and never
// watched, wherever they lie and under whatever path they are reached, so that a data folder that
// lies inside a watched tree produces no events. A root that is, or lies inside, an excluded
// folder is refused.
//
// Threads: `create` starts the watcher's thread, which calls the callback; results are delivered
// in the order the system reported them, whichever thread read them (`watch` and `unwatch` read
// the queue while they release watches). `watch`, `unwatch`, `watch_is_current` and `watch_gap`
// may be called from any thread, never from inside the callback. Destroying
// the watcher stops and joins its thread; the callback is not called after the destructor
// returns.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quistal::fswatch {

enum class EventKind {
    created,         // a file or folder appeared (also every entry found in a folder moved in)
    modified,        // a file written and closed
    metadata,        // permissions, times or ownership changed
    removed,         // a file or folder was deleted
    moved_out,       // an entry moved out of the watched tree
    moved_in,        // an entry moved into the watched tree from outside
    renamed,         // an entry renamed inside the tree: paths are the old, then the new path
    rescan,          // events were lost: everything under the paths (the roots) may have changed
};

// A short, stable text of the kind: "created", "modified", ..., "rescan".
[[nodiscard]] std::string_view describe(EventKind kind);

// One change. Several consecutive changes of the same kind may share one event.
struct Event {
    EventKind kind = EventKind::modified;
    std::vector<std::filesystem::path> paths{};

    friend bool operator==(const Event&, const Event&) = default;
};

// An event, or an error with its message.
using Result = std::expected<Event, std::string>;
using Callback = std::function<void(Result)>;

// Adds a watch on one folder; answers the watch descriptor or -1 with errno set, like
// inotify_add_watch. A seam for tests that need the system to refuse a watch.
using AddWatch = std::function<int(int inotify_fd, const char* path, std::uint32_t mask)>;

struct Options {
    std::vector<std::filesystem::path> excluded_folders{};
    // None: the system call itself.
    AddWatch add_watch{};
};

class FileWatcher {
public:
    // Starts the watcher's thread. Fails with the system's reason when the watcher cannot be
    // created (for example at the limit of watcher instances per user).
    [[nodiscard]] static std::expected<std::unique_ptr<FileWatcher>, std::string> create(
        Callback callback, Options options = {});

    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Watches `root` and every folder below it. A root already watched whose watch is still
    // current is left as it is. Fails when the root is not a readable folder, lies in an
    // excluded folder, or the system refuses the root's own watch (the message names the limit
    // when that is the cause); nothing of the root is registered then. Folders below the root
    // that the system refuses at its limit leave a gap instead (`watch_gap`).
    [[nodiscard]] std::expected<void, std::string> watch(const std::filesystem::path& root);

    // Drops every watch of `root` (the path given to `watch`); folders that another root also
    // covers stay watched for it. Fails when the root is not watched.
    [[nodiscard]] std::expected<void, std::string> unwatch(const std::filesystem::path& root);

    // Whether `root` is watched and its path still leads to the folder that is watched: false
    // after the root was removed, moved, or replaced (a link pointed elsewhere, a folder deleted
    // and made again).
    [[nodiscard]] bool watch_is_current(const std::filesystem::path& root);

    // Why a folder below the watched `root` could not be watched (the first such reason; at the
    // system's watch limit the text names the root and the limit), or none while every folder
    // found is watched or the root is not watched. Cleared once `fill_watch_gap` has watched
    // every refused folder, or when the root is registered again from scratch.
    [[nodiscard]] std::optional<std::string> watch_gap(const std::filesystem::path& root);

    // Tries again to watch the folders of `root`'s gap (each with what it holds), stopping at the
    // first the system refuses again; the rest of the root is not touched. Answers whether any
    // folder is watched now that was not: changes made in them meanwhile were not reported, so
    // the caller looks at them itself.
    [[nodiscard]] bool fill_watch_gap(const std::filesystem::path& root);

private:
    struct Impl;
    explicit FileWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quistal::fswatch
