// The file watcher over Linux inotify: one inotify instance, one watch per folder, read on the
// watcher's own thread.
//
// The kernel's event queue holds a bounded number of events (fs.inotify.max_queued_events), and
// every removed watch queues one IN_IGNORED event. So watches are never removed in one burst:
// they are collected, removed a chunk at a time, and the queue is read between chunks, by
// whichever thread removes them (every read and every change happens under one lock, and results
// read outside the watcher's thread wait for it to deliver them, in order). After an overflow
// the instance is closed, which queues nothing, and every root is registered on a fresh one.
//
// inotify watches single folders, so the tree is registered folder by folder, and a folder that
// appears later is registered when its creation is read. Every watched folder knows its path
// under each root that covers it (nested roots, or a root that is a link into another root's
// tree, share one watch descriptor), so one system event becomes one event with a path per root.
#include "platform/fswatch/fswatch.h"
#include "platform/fswatch/inotify_system.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

namespace quistal::fswatch {
namespace fs = std::filesystem;

using namespace inotify_system;

namespace {

constexpr std::uint32_t kEventMask = IN_CREATE | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
// How long a move's first half waits for its second half before it counts as a move out of the
// tree. The kernel queues both halves within one rename, so this only covers a read that split
// them.
constexpr int kMovePairingMillis = 20;
constexpr std::size_t kReadBufferBytes = 64 * 1024;

}  // namespace

std::string_view describe(EventKind kind) {
    switch (kind) {
        case EventKind::created: return "created";
        case EventKind::modified: return "modified";
        case EventKind::metadata: return "metadata";
        case EventKind::removed: return "removed";
        case EventKind::moved_out: return "moved_out";
        case EventKind::moved_in: return "moved_in";
        case EventKind::renamed: return "renamed";
        case EventKind::rescan: return "rescan";
    }
    return "unknown";
}

struct FileWatcher::Impl {
    // One root's registered folders.
    struct Root {
        fs::path path;
        Identity identity;
        int root_wd = -1;
        std::unordered_map<int, fs::path> folders;  // watch descriptor -> folder path under this root
        // Why a folder below the root could not be watched (the first reason), until every
        // folder refused is watched or the root is registered again from scratch.
        std::optional<std::string> gap{};
        // The folders the system refused, and those not reached after it: tried again, and only
        // they, by `fill_watch_gap`.
        std::vector<fs::path> refused{};
    };
    // The first half of a move, waiting for its second half.
    struct PendingMove {
        std::string root_key;
        fs::path from;
        bool is_folder = false;
        std::uint64_t batch = 0;
    };

    Impl(int inotify, int wake, Callback callback, Options options)
        : wake_fd(wake), callback(std::move(callback)), options(std::move(options)), inotify_fd(inotify) {
        if (!this->options.add_watch) {
            this->options.add_watch = [](int fd, const char* path, std::uint32_t mask) {
                return ::inotify_add_watch(fd, path, mask);
            };
        }
    }

    ~Impl() {
        stopping = true;
        wake_reader();
        if (reader.joinable()) reader.join();
        if (inotify_fd >= 0) ::close(inotify_fd);
        ::close(wake_fd);
    }

    int wake_fd;  // wakes the reader: to stop, or to deliver results read or an instance opened elsewhere
    Callback callback;
    Options options;
    std::thread reader;
    std::atomic<bool> stopping = false;
    const std::size_t removals_per_read = removal_chunk();

    std::mutex mutex;  // guards everything below
    int inotify_fd;    // -1 after a fresh instance could not be opened; opened again at the next watch
    std::uint64_t instance = 0;  // counts the instances closed, so a read can tell its buffer is stale
    std::vector<char> buffer = std::vector<char>(kReadBufferBytes);
    // Results read and not yet delivered; only the watcher's thread delivers them.
    std::vector<Result> undelivered;
    // Watch descriptors no root uses any more, still in the system until removed a chunk at a time.
    std::vector<int> unwanted;
    std::map<std::string, Root> roots;
    // Watch descriptor -> the roots that use it, by the address of their key in `roots`: stable
    // while the root is registered, and a root takes itself out of here before it goes. (A set
    // of key copies would cost more than the folder's own entry, per folder.)
    std::unordered_map<int, std::vector<const std::string*>> owners;
    std::map<std::uint32_t, std::vector<PendingMove>> pending_moves;  // by cookie
    std::uint64_t batch_number = 0;

    void wake_reader() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wake_fd, &one, sizeof one);
    }

    // ---- registration (called with the lock held) ----

    // `key` must be the root's own key in `roots`.
    void own(int wd, const std::string& key) {
        auto& users = owners[wd];
        if (std::ranges::find(users, &key) == users.end()) users.push_back(&key);
    }

    // Takes one root off a watch descriptor; answers whether nobody uses it any more (it is then
    // out of the table, and still in the system).
    bool disown(int wd, const std::string& key) {
        auto users = owners.find(wd);
        if (users == owners.end()) return false;
        std::erase_if(users->second, [&](const std::string* user) { return *user == key; });
        if (!users->second.empty()) return false;
        owners.erase(users);
        return true;
    }

    std::vector<Identity> excluded_identities() const {
        std::vector<Identity> found;
        for (const fs::path& folder : options.excluded_folders) {
            if (auto identity = identity_of(folder, true)) found.push_back(*identity);
        }
        return found;
    }

    bool inside_excluded(const fs::path& root, const std::vector<Identity>& excluded) const {
        std::error_code error;
        fs::path current = fs::canonical(root, error);
        if (error) return false;
        while (true) {
            if (auto identity = identity_of(current, true);
                identity && std::ranges::find(excluded, *identity) != excluded.end()) {
                return true;
            }
            if (!current.has_relative_path()) return false;
            current = current.parent_path();
        }
    }

    // Adds watches for `top` and every folder below it to `root`, records their descriptors as
    // the root's in the shared table when `share` is set, and collects the paths of the entries
    // found (not `top` itself) in `found` when given. Answers the error text when `top` is the
    // root and cannot be watched. When the system refuses a folder for a reason that would hit
    // every later folder too (the watch limit), the watches taken stay, and that folder and those
    // not reached yet become the root's gap. Folders that vanish or cannot be read are skipped.
    std::expected<void, std::string> add_tree(Root& root, const std::string& key, const fs::path& top,
                                              bool top_is_root, bool share, std::vector<fs::path>* found) {
        const auto excluded = excluded_identities();
        std::set<Identity> visited;
        struct Pending {
            fs::path path;
            bool is_root;
        };
        std::vector<Pending> stack{{top, top_is_root}};
        while (!stack.empty()) {
            Pending folder = std::move(stack.back());
            stack.pop_back();
            // Links below the root are never followed; the root itself may be one.
            const auto identity = identity_of(folder.path, folder.is_root);
            if (!identity) {
                if (folder.is_root) return std::unexpected(watch_failure_text(folder.path, root.path, ENOTDIR));
                continue;
            }
            if (!visited.insert(*identity).second) continue;
            if (!folder.is_root && std::ranges::find(excluded, *identity) != excluded.end()) continue;

            const std::uint32_t mask = kEventMask | (folder.is_root ? 0 : IN_DONT_FOLLOW);
            const int wd = options.add_watch(inotify_fd, folder.path.c_str(), mask);
            if (wd < 0) {
                const int error = errno;
                if (folder.is_root) return std::unexpected(watch_failure_text(folder.path, root.path, error));
                if (error == ENOSPC || error == ENOMEM) {
                    if (!root.gap) root.gap = watch_failure_text(folder.path, root.path, error);
                    root.refused.push_back(std::move(folder.path));
                    for (Pending& unreached : stack) root.refused.push_back(std::move(unreached.path));
                    return {};
                }
                continue;  // gone, swapped for a link, or unreadable: nothing to watch there
            }
            if (folder.is_root) {
                root.root_wd = wd;
                root.identity = *identity;
            }
            if (root.folders.try_emplace(wd, folder.path).second && share) own(wd, key);

            // Listed after the watch is in place, so that an entry made meanwhile is either
            // listed here or reported by the watch.
            DIR* dir = ::opendir(folder.path.c_str());
            if (dir == nullptr) continue;
            while (const dirent* entry = ::readdir(dir)) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                fs::path child = folder.path / name;
                bool is_folder = entry->d_type == DT_DIR;
                if (entry->d_type == DT_UNKNOWN) is_folder = identity_of(child, false).has_value();
                if (found != nullptr) found->push_back(child);
                if (is_folder) stack.push_back({std::move(child), false});
            }
            ::closedir(dir);
        }
        return {};
    }

    // Takes the watches of `root` out of the shared table; every one that no other root uses is
    // left for `remove_unwanted`.
    void release(const std::string& key, const Root& root) {
        for (const auto& [wd, path] : root.folders) {
            if (owners.contains(wd) && !disown(wd, key)) continue;
            unwanted.push_back(wd);
        }
    }

    // Removes the unwanted watches from the system a chunk at a time, reading the queue after
    // each chunk, so that their IN_IGNORED events never fill it. A watch taken again meanwhile
    // (the same folder registered anew answers the same descriptor) stays.
    void remove_unwanted() {
        while (!unwanted.empty()) {
            for (std::size_t removed = 0; removed < removals_per_read && !unwanted.empty(); ++removed) {
                const int wd = unwanted.back();
                unwanted.pop_back();
                if (!owners.contains(wd)) ::inotify_rm_watch(inotify_fd, wd);
            }
            while (read_batch()) {
            }
        }
    }

    std::expected<void, std::string> open_instance() {
        if (inotify_fd >= 0) return {};
        inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (inotify_fd < 0) return std::unexpected(instance_failure_text(errno));
        return {};
    }

    void adopt(const std::string& key, Root root) {
        const auto [entry, added] = roots.insert_or_assign(key, std::move(root));
        for (const auto& [wd, path] : entry->second.folders) own(wd, entry->first);
    }

    std::expected<void, std::string> register_root(const fs::path& path) {
        const std::string key = path.native();
        const auto excluded = excluded_identities();
        if (inside_excluded(path, excluded)) {
            return std::unexpected("cannot watch " + path.string() + ": it lies in the application's data folder");
        }
        if (auto opened = open_instance(); !opened) return opened;
        Root root{.path = path, .identity = {}, .root_wd = -1, .folders = {}};
        // Only the root's own watch can fail it, and then nothing of it is registered.
        if (auto added = add_tree(root, key, path, true, false, nullptr); !added) return added;
        adopt(key, std::move(root));
        return {};
    }

    void drop_root(const std::string& key) {
        auto found = roots.find(key);
        if (found == roots.end()) return;
        release(key, found->second);
        roots.erase(found);
    }

    bool is_current(const std::string& key) const {
        auto found = roots.find(key);
        if (found == roots.end()) return false;
        const auto identity = identity_of(found->second.path, true);
        return identity && *identity == found->second.identity;
    }

    // Drops the folder at `path` and every folder below it from one root.
    void forget_subtree(const std::string& key, Root& root, const fs::path& path) {
        for (auto entry = root.folders.begin(); entry != root.folders.end();) {
            if (!reparented(entry->second, path, path)) {
                ++entry;
                continue;
            }
            const int wd = entry->first;
            entry = root.folders.erase(entry);
            if (disown(wd, key)) unwanted.push_back(wd);
        }
    }

    // Registers a folder that appeared under `root` and reports it and what it already holds. A
    // refusal is kept as the root's gap rather than reported, so that one cause (the watch limit,
    // say) is one answer however many folders it hits.
    void add_appeared_folder(const std::string& key, Root& root, const fs::path& path, std::vector<Result>& out) {
        std::vector<fs::path> found;
        [[maybe_unused]] auto added = add_tree(root, key, path, false, true, &found);
        if (!found.empty()) out.push_back(Event{EventKind::created, std::move(found)});
    }

    // Tries the refused folders of `root` again, until the system refuses one again; answers
    // whether any folder is watched now that was not. The gap closes once none is left.
    bool fill_gap(const std::string& key, Root& root) {
        const std::size_t watched_before = root.folders.size();
        std::vector<fs::path> tries = std::exchange(root.refused, {});
        for (auto next = tries.begin(); next != tries.end(); ++next) {
            [[maybe_unused]] auto added = add_tree(root, key, *next, false, true, nullptr);
            if (!root.refused.empty()) {
                std::move(std::next(next), tries.end(), std::back_inserter(root.refused));
                break;
            }
        }
        if (root.refused.empty()) root.gap.reset();
        return root.folders.size() > watched_before;
    }

    // ---- reading (with the lock held, on the watcher's thread or on one releasing watches) ----

    void process_record(const inotify_event& record, std::vector<Result>& out) {
        if (record.wd == -1 && (record.mask & IN_Q_OVERFLOW) != 0) {
            recover_from_overflow(out);
            return;
        }
        auto owner = owners.find(record.wd);
        if (owner == owners.end()) return;  // a watch already dropped
        const std::vector<const std::string*> keys = owner->second;
        const bool is_folder = (record.mask & IN_ISDIR) != 0;
        const std::string_view name = record.len > 0 ? std::string_view(record.name) : std::string_view();

        for (const std::string* user : keys) {
            // Only the root being handled can go within one turn, so the others' keys stay valid.
            auto root_entry = roots.find(*user);
            if (root_entry == roots.end()) continue;
            const std::string& key = root_entry->first;
            Root& root = root_entry->second;
            auto folder = root.folders.find(record.wd);
            if (folder == root.folders.end()) continue;
            const fs::path path = name.empty() ? folder->second : folder->second / name;

            if ((record.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                if (record.wd == root.root_wd) {
                    // Only an error: the root's path now names nothing, or something else, so
                    // its owner re-checks the path rather than rescanning it.
                    out.push_back(std::unexpected("watched folder was removed or moved away: " + root.path.string()));
                    drop_root(key);
                } else if ((record.mask & IN_IGNORED) != 0) {
                    root.folders.erase(folder);
                    disown(record.wd, key);
                }
                continue;
            }
            if ((record.mask & IN_CREATE) != 0) {
                out.push_back(Event{EventKind::created, {path}});
                if (is_folder) add_appeared_folder(key, root, path, out);
            } else if ((record.mask & IN_CLOSE_WRITE) != 0) {
                out.push_back(Event{EventKind::modified, {path}});
            } else if ((record.mask & IN_ATTRIB) != 0) {
                // A watched sub-folder's own change is reported by its parent's watch.
                if (!name.empty() || record.wd == root.root_wd) out.push_back(Event{EventKind::metadata, {path}});
            } else if ((record.mask & IN_DELETE) != 0) {
                out.push_back(Event{EventKind::removed, {path}});
            } else if ((record.mask & IN_MOVED_FROM) != 0) {
                pending_moves[record.cookie].push_back(PendingMove{key, path, is_folder, batch_number});
            } else if ((record.mask & IN_MOVED_TO) != 0) {
                finish_move(key, root, record.cookie, path, is_folder, out);
            }
        }
    }

    void finish_move(const std::string& key, Root& root, std::uint32_t cookie, const fs::path& to, bool is_folder,
                     std::vector<Result>& out) {
        auto pending = pending_moves.find(cookie);
        if (pending != pending_moves.end()) {
            auto& halves = pending->second;
            auto half = std::ranges::find(halves, key, &PendingMove::root_key);
            if (half != halves.end()) {
                const fs::path from = half->from;
                halves.erase(half);
                if (halves.empty()) pending_moves.erase(pending);
                if (is_folder) {
                    for (auto& [wd, path] : root.folders) {
                        if (auto moved = reparented(path, from, to)) path = *moved;
                    }
                    for (fs::path& path : root.refused) {
                        if (auto moved = reparented(path, from, to)) path = *moved;
                    }
                }
                out.push_back(Event{EventKind::renamed, {from, to}});
                return;
            }
        }
        out.push_back(Event{EventKind::moved_in, {to}});
        if (is_folder) add_appeared_folder(key, root, to, out);
    }

    // Moves whose second half never came left the tree: their folders stop being watched.
    void settle_moves(bool all, std::vector<Result>& out) {
        for (auto pending = pending_moves.begin(); pending != pending_moves.end();) {
            auto& halves = pending->second;
            for (auto half = halves.begin(); half != halves.end();) {
                if (!all && half->batch == batch_number) {
                    ++half;
                    continue;
                }
                auto root = roots.find(half->root_key);
                if (root != roots.end() && half->is_folder) forget_subtree(half->root_key, root->second, half->from);
                out.push_back(Event{EventKind::moved_out, {half->from}});
                half = halves.erase(half);
            }
            pending = halves.empty() ? pending_moves.erase(pending) : std::next(pending);
        }
    }

    // Events were lost, so the registered folders may no longer match the trees: every root is
    // registered again from scratch, on a fresh instance, and reported for a full rescan. Closing
    // the old instance drops its watches without queueing anything, where removing them one by
    // one would queue an event each and could overflow the queue again.
    void recover_from_overflow(std::vector<Result>& out) {
        out.push_back(std::unexpected(std::string(
            "file-system events were lost (the inotify event queue overflowed); every watched folder is rescanned")));
        pending_moves.clear();
        unwanted.clear();
        owners.clear();
        std::vector<fs::path> paths;
        for (const auto& [key, root] : roots) paths.push_back(root.path);
        roots.clear();
        ::close(inotify_fd);
        inotify_fd = -1;
        ++instance;
        for (const fs::path& path : paths) {
            if (auto registered = register_root(path); !registered) out.push_back(std::unexpected(registered.error()));
        }
        if (!paths.empty()) out.push_back(Event{EventKind::rescan, std::move(paths)});
    }

    // Reads what the queue holds, up to one buffer, and handles it; answers whether anything was
    // read. The rest of a buffer read from an instance since replaced is dropped.
    bool read_batch() {
        if (inotify_fd < 0) return false;
        const ssize_t length = ::read(inotify_fd, buffer.data(), buffer.size());
        if (length <= 0) return false;
        ++batch_number;
        const std::uint64_t read_from = instance;
        for (ssize_t offset = 0; offset < length && instance == read_from;) {
            const auto* record = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
            process_record(*record, undelivered);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + record->len);
        }
        settle_moves(false, undelivered);
        return true;
    }

    // ---- delivery (without the lock) ----

    void deliver(std::vector<Result> results) {
        std::optional<Event> merged;
        for (Result& result : results) {
            if (result && merged && merged->kind == result->kind && result->kind != EventKind::renamed) {
                std::ranges::move(result->paths, std::back_inserter(merged->paths));
                continue;
            }
            if (merged) callback(std::move(*merged));
            merged.reset();
            if (result) {
                merged = std::move(*result);
            } else {
                callback(std::move(result));
            }
        }
        if (merged) callback(std::move(*merged));
    }

    void run() {
        while (true) {
            int timeout = -1;
            int watched_fd = -1;  // a negative descriptor is skipped by poll
            {
                const std::lock_guard lock(mutex);
                if (!pending_moves.empty()) timeout = kMovePairingMillis;
                watched_fd = inotify_fd;
            }
            pollfd fds[2] = {{watched_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                callback(std::unexpected("file watcher stopped: " + system_text(errno)));
                return;
            }
            if ((fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto taken = ::read(wake_fd, &count, sizeof count);
                if (stopping) return;
            }

            std::vector<Result> results;
            {
                const std::lock_guard lock(mutex);
                if (ready == 0) {
                    settle_moves(true, undelivered);
                } else if ((fds[0].revents & POLLIN) != 0) {
                    read_batch();
                }
                remove_unwanted();
                results = std::exchange(undelivered, {});
            }
            deliver(std::move(results));
        }
    }
};

FileWatcher::FileWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FileWatcher::~FileWatcher() = default;

std::expected<std::unique_ptr<FileWatcher>, std::string> FileWatcher::create(Callback callback, Options options) {
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify < 0) return std::unexpected(instance_failure_text(errno));
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int error = errno;
        ::close(inotify);
        return std::unexpected("cannot create file watcher: " + system_text(error));
    }
    auto impl = std::make_unique<Impl>(inotify, wake, std::move(callback), std::move(options));
    try {
        impl->reader = std::thread([raw = impl.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        return std::unexpected("cannot create file watcher: " + std::string(error.what()));
    }
    return std::unique_ptr<FileWatcher>(new FileWatcher(std::move(impl)));
}

// The queue may be read here while watches are removed; the watcher's thread is woken to deliver
// what was read, and to read a fresh instance opened here.
std::expected<void, std::string> FileWatcher::watch(const fs::path& root) {
    const std::lock_guard lock(impl_->mutex);
    if (impl_->is_current(root.native())) return {};
    impl_->drop_root(root.native());
    impl_->remove_unwanted();
    auto registered = impl_->register_root(root);
    impl_->remove_unwanted();
    impl_->wake_reader();
    return registered;
}

std::expected<void, std::string> FileWatcher::unwatch(const fs::path& root) {
    const std::lock_guard lock(impl_->mutex);
    if (!impl_->roots.contains(root.native())) return std::unexpected("not watched: " + root.string());
    impl_->drop_root(root.native());
    impl_->remove_unwanted();
    impl_->wake_reader();
    return {};
}

bool FileWatcher::watch_is_current(const fs::path& root) {
    const std::lock_guard lock(impl_->mutex);
    return impl_->is_current(root.native());
}

bool FileWatcher::fill_watch_gap(const fs::path& root) {
    const std::lock_guard lock(impl_->mutex);
    auto found = impl_->roots.find(root.native());
    if (found == impl_->roots.end()) return false;
    return impl_->fill_gap(found->first, found->second);
}

std::optional<std::string> FileWatcher::watch_gap(const fs::path& root) {
    const std::lock_guard lock(impl_->mutex);
    auto found = impl_->roots.find(root.native());
    if (found == impl_->roots.end()) return std::nullopt;
    return found->second.gap;
}

}  // namespace quistal::fswatch
