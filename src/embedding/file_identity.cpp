/*
 * Reduces a stat result to the four values that tell file versions apart, with a failed stat
 * answered as no identity.
 */
#include "embedding/file_identity.h"

namespace quistal::files {

FileIdentity identity_of(const struct stat& info) {
    // Seconds widen to 64 bits before scaling: 2 s and 5 ns give 2'000'000'005.
    return FileIdentity{
        .device = static_cast<std::uint64_t>(info.st_dev),
        .inode = static_cast<std::uint64_t>(info.st_ino),
        .size = static_cast<std::uint64_t>(info.st_size),
        .modified_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
    };
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return identity_of(info);
}

}  // namespace quistal::files
