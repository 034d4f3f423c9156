// What the inotify watcher asks of the system besides inotify itself, and how it words the
// system's refusals: folder identities, the inotify settings in /proc (read, never written), the
// size of a removal chunk, and the error texts.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quistal::fswatch::inotify_system {

// A folder told apart by device and inode, whatever path reaches it.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
    friend auto operator<=>(const Identity&, const Identity&) = default;
};

// The identity of the folder at `path` (following a final link when `follow`), or none when it
// is not a folder.
[[nodiscard]] std::optional<Identity> identity_of(const std::filesystem::path& path, bool follow);

[[nodiscard]] std::string system_text(int error);

// The value of /proc/sys/fs/inotify/`name`, or "unknown".
[[nodiscard]] std::string read_inotify_setting(const char* name);

// Watches removed between two reads of the queue: a quarter of max_queued_events, at most 1,024,
// so that the IN_IGNORED events they queue leave room for real events.
[[nodiscard]] std::size_t removal_chunk();

// Why `path`, a folder of `root`, could not be watched. At the watch limit the text names the
// root, not the folder where the limit was hit, so that one cause gives one text.
[[nodiscard]] std::string watch_failure_text(const std::filesystem::path& path, const std::filesystem::path& root,
                                             int error);

// Why an inotify instance could not be created.
[[nodiscard]] std::string instance_failure_text(int error);

// `path` with `from` as its leading part replaced by `to`, or none when `from` does not lead it
// (compared by whole components).
[[nodiscard]] std::optional<std::filesystem::path> reparented(const std::filesystem::path& path,
                                                              const std::filesystem::path& from,
                                                              const std::filesystem::path& to);

}  // namespace quistal::fswatch::inotify_system
