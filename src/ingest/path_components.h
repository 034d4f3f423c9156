// Path tests of the library watcher and its relocation search. Whether one path lies inside
// another is decided by whole components, so that "/photos2/a.jpg" is not inside "/photos";
// paths are compared as written (no links resolved), and ".", repeated and trailing separators
// do not count.
//
// Any thread; only `is_existing_folder` asks the file system.
#pragma once

#include <filesystem>
#include <optional>

namespace quistal::library_watcher {

// `path` without "." components, repeated separators or a trailing separator.
[[nodiscard]] std::filesystem::path normalised(const std::filesystem::path& path);

// The part of `path` below `root`; none when `path` is `root` itself or does not lie below it.
[[nodiscard]] std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                                  const std::filesystem::path& root);

// Whether `path` is `root` or lies below it.
[[nodiscard]] bool lies_within(const std::filesystem::path& path, const std::filesystem::path& root);

// Whether `path` names an existing folder, following links; false when it cannot be checked.
[[nodiscard]] bool is_existing_folder(const std::filesystem::path& path);

}  // namespace quistal::library_watcher
