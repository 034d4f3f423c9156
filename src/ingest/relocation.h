// The relocation search: when a library's root folder is gone, looks for the folder it was moved
// to or renamed as, near the old place and in the usual user folders.
//
// It takes up to 32 of the library's most recently seen files, keeps those under the old root
// (compared by whole path components) with their path relative to it, and looks for them under
// each candidate folder: the old root's parent and grandparent and, with a home folder, its
// "Documents", "Desktop", "Downloads" and "Pictures" folders, each with its direct sub-folders
// (names beginning with "." skipped, at most 300 candidates). A file found at its relative path
// matches when it is a regular file and its fingerprint (size and modification second) equals
// the stored one, or when no fingerprint is stored. The answer is the one candidate with the
// highest score, when that score reaches the matches needed and no other candidate scores as
// high; otherwise none. No file is opened and nothing is written; every failure narrows the
// search.
//
// Any thread; the catalogue is read on a connection of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quistal::library_watcher {

inline constexpr std::uint64_t kRelocationSampleLimit = 32;
inline constexpr std::size_t kMaxRelocationCandidates = 300;

// The number of matching samples a new root needs, out of `kept` samples: 0 for none (no
// search), 1 for 1, 2 for 2 to 8, else 0.35 x kept rounded up (in single precision) held to 3..8.
[[nodiscard]] std::size_t matches_needed(std::size_t kept);

// The folders whose sub-folders are searched, in order: the parent and grandparent of
// `old_root`, then "Documents", "Desktop", "Downloads" and "Pictures" in `home` when given.
[[nodiscard]] std::vector<std::filesystem::path> relocation_search_roots(
    const std::filesystem::path& old_root, const std::optional<std::filesystem::path>& home);

// The HOME environment variable, unchanged; none when it is not set.
[[nodiscard]] std::optional<std::filesystem::path> home_folder();

// The library's new root folder, or none.
[[nodiscard]] std::optional<std::filesystem::path> find_relocated_library_root(
    const std::string& sqlite_path, std::string_view library_id, const std::filesystem::path& old_root,
    const std::optional<std::filesystem::path>& home);

}  // namespace quistal::library_watcher
