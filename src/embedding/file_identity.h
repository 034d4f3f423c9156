// What tells one version of a file from another without reading it, for the caches that keep
// a file's parsed content (vector shards, loaded model runners) only while the file is unchanged.
//
// Files replaced by rename get a new inode; the size and modification time catch a file that was
// rewritten in place. Pure functions over the file system; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>

namespace quistal::files {

struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

[[nodiscard]] FileIdentity identity_of(const struct stat& info);

// The identity of the file `path` names (links followed); none when it has no status.
[[nodiscard]] std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace quistal::files
