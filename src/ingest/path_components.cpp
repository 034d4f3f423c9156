/*
 * Compares paths as sequences of whole components after both have been normalised; nothing but the
 * folder test touches the disk.
 */
#include "ingest/path_components.h"

#include <algorithm>
#include <system_error>

namespace quistal::library_watcher {
namespace fs = std::filesystem;

fs::path normalised(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/photos/" normalises with an empty last component, which would not match "/photos"; "/" has
    // no relative part and stays whole.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
    const fs::path full = normalised(path);
    const fs::path base = normalised(root);
    auto [in_base, in_full] = std::mismatch(base.begin(), base.end(), full.begin(), full.end());
    // Either the paths part before `root` ends, or nothing of `path` is left below it.
    if (in_base != base.end() || in_full == full.end()) return std::nullopt;
    fs::path relative;
    for (; in_full != full.end(); ++in_full) relative /= *in_full;
    return relative;
}

bool lies_within(const fs::path& path, const fs::path& root) {
    return normalised(path) == normalised(root) || relative_below(path, root).has_value();
}

bool is_existing_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

}  // namespace quistal::library_watcher
