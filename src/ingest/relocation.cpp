/*
 * Finds a moved library by scoring nearby folders on how many sampled files they hold at the same
 * relative paths. The samples come from the catalogue and are cut to paths below the old root;
 * their number sets the score to reach. Candidates are then gathered in a fixed order and scored
 * one by one, and a single clear winner is answered. Failures in between become "no sample", "no
 * candidate" or "no match", never an error to the caller.
 */
#include "ingest/relocation.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <system_error>

#include "catalog/ids.h"
#include "catalog/libraries.h"
#include "ingest/image_files.h"
#include "ingest/path_components.h"

namespace quistal::library_watcher {
namespace {

namespace fs = std::filesystem;

// A sample reduced to what the search compares.
struct KeptSample {
    fs::path relative;
    std::optional<std::string> fingerprint;
};

// Hidden names are skipped only when they are UTF-8 text beginning with ".".
bool is_hidden_name(const fs::path& name) {
    const std::string& bytes = name.native();
    return db::is_valid_utf8(bytes) && bytes.starts_with('.');
}

// The candidate folders, each once, in the order found.
std::vector<fs::path> collect_candidates(const std::vector<fs::path>& search_roots, const fs::path& old_root) {
    std::vector<fs::path> candidates;
    // Keeps a folder from being scored twice, which would make it tie with itself. For "/a/b/lib",
    // "/a/b" is added as the parent and met again while listing "/a".
    std::set<std::string> listed;
    const std::string old_root_text = db::path_text_lossy(old_root);
    auto add = [&](const fs::path& folder) {
        if (listed.insert(db::path_text_lossy(folder)).second) candidates.push_back(folder);
    };
    for (const fs::path& search_root : search_roots) {
        if (!is_existing_folder(search_root)) continue;
        add(search_root);
        std::error_code error;
        fs::directory_iterator entries(search_root, error);
        // The search root stays a candidate even when its sub-folders cannot be listed.
        if (error) continue;
        for (; entries != fs::directory_iterator(); entries.increment(error)) {
            // Only a failed read of the listing itself ends it, as the system cannot list past
            // one; an entry that cannot be examined is no existing folder and is passed over.
            if (error) break;
            // Checked before the entry is examined, so a huge folder costs no further file system
            // calls once the cap is reached.
            if (candidates.size() >= kMaxRelocationCandidates) return candidates;
            const fs::path& path = entries->path();
            if (db::path_text_lossy(path) == old_root_text) continue;
            if (is_hidden_name(path.filename()) || !is_existing_folder(path)) continue;
            add(path);
        }
    }
    return candidates;
}

std::size_t score(const fs::path& candidate, const std::vector<KeptSample>& samples) {
    std::size_t matched = 0;
    for (const KeptSample& sample : samples) {
        struct stat metadata {};
        const fs::path path = candidate / sample.relative;
        // `stat` follows links, so a link to a regular file counts as a match.
        if (::stat(path.c_str(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) continue;
        if (!sample.fingerprint || scanner::file_fingerprint(metadata) == *sample.fingerprint) ++matched;
    }
    return matched;
}

}  // namespace

std::size_t matches_needed(std::size_t kept) {
    if (kept <= 2) return kept;
    if (kept <= 8) return 2;
    // 10 kept samples give 3.5, so 4 are needed; 32 give about 11.2, rounded up to 12 and held to
    // 8.
    const auto scaled = static_cast<std::size_t>(std::ceil(0.35F * static_cast<float>(kept)));
    return std::clamp<std::size_t>(scaled, 3, 8);
}

std::vector<fs::path> relocation_search_roots(const fs::path& old_root, const std::optional<fs::path>& home) {
    // Normalised first, as the parent of "/a/lib/" taken as written would be "/a/lib", the old
    // root itself.
    const fs::path parent = normalised(old_root).parent_path();
    std::vector<fs::path> roots{parent, parent.parent_path()};
    if (home) {
        for (const char* folder : {"Documents", "Desktop", "Downloads", "Pictures"}) roots.push_back(*home / folder);
    }
    return roots;
}

std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    return fs::path(home);
}

std::optional<fs::path> find_relocated_library_root(const std::string& sqlite_path, std::string_view library_id,
                                                    const fs::path& old_root, const std::optional<fs::path>& home) {
    auto samples = db::load_library_relocation_samples(sqlite_path, library_id, kRelocationSampleLimit);
    if (!samples) return std::nullopt;
    std::vector<KeptSample> kept;
    for (db::LibraryRelocationSample& sample : *samples) {
        // Samples recorded outside the old root say nothing about where it went and do not raise
        // the number needed.
        if (auto relative = relative_below(fs::path(sample.path), old_root)) {
            kept.push_back(KeptSample{std::move(*relative), std::move(sample.partial_hash)});
        }
    }
    if (kept.empty()) return std::nullopt;
    const std::size_t needed = matches_needed(kept.size());

    std::optional<fs::path> best;
    std::size_t best_score = 0;
    bool tied = false;
    for (const fs::path& candidate : collect_candidates(relocation_search_roots(old_root, home), old_root)) {
        const std::size_t candidate_score = score(candidate, kept);
        // A strictly higher score clears an earlier tie: scores 3, 3, 5 choose the third folder,
        // while 5, 3, 5 choose none.
        if (candidate_score > best_score) {
            best = candidate;
            best_score = candidate_score;
            tied = false;
        } else if (candidate_score == best_score && candidate_score != 0) {
            tied = true;
        }
    }
    if (!best || best_score < needed || tied) return std::nullopt;
    return best;
}

}  // namespace quistal::library_watcher
