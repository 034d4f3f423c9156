#include "embedding/runner_cache.h"

#include <algorithm>
#include <utility>

#include "embedding/model_assets.h"

namespace quistal::model_runner {

namespace {

// Loading a file that is being written gives a broken runner; after this many builds that saw
// their files change, the last one is answered without being kept.
constexpr int kBuildAttempts = 3;

std::vector<std::optional<files::FileIdentity>> identities(const std::filesystem::path& model_dir,
                                                           const std::vector<std::string>& names) {
    std::vector<std::optional<files::FileIdentity>> found;
    found.reserve(names.size());
    for (const std::string& name : names) found.push_back(files::file_identity(model_dir / name));
    return found;
}

}  // namespace

RunnerCache& RunnerCache::process_wide() {
    // Never destroyed: a run still active at exit may be using it after static destructors.
    static auto* const cache = new RunnerCache();
    return *cache;
}

SharedRunner RunnerCache::runner_for(const std::vector<models::ModelProfile>& profiles,
                                     const std::string& profile_id, const std::string& provider_id,
                                     const std::string& models_dir) {
    models::ModelRuntimeStatus status = probe_runtime(profiles, profile_id, provider_id, models_dir);
    if (!status.available) {
        auto runner = std::make_shared<const UnavailableOnnxRunner>(status);
        return SharedRunner{std::move(status), std::move(runner)};
    }
    const auto profile = std::ranges::find(profiles, profile_id, &models::ModelProfile::id);
    const std::filesystem::path model_dir = model_assets::model_dir_for(models_dir, profile_id);
    const auto key_now = [&] {
        return Key{*profile, provider_id, models_dir, identities(model_dir, status.requiredFiles)};
    };

    const std::lock_guard guard(mutex_);
    Key key = key_now();
    const auto held = std::ranges::find(entries_, key, &Entry::key);
    if (held != entries_.end()) {
        entries_.splice(entries_.begin(), entries_, held);
        return SharedRunner{std::move(status), held->runner};
    }

    // A runner of the same settings built from older files is of no use any more; letting it go
    // before loading the new one keeps two sets of sessions from being held at once.
    std::erase_if(entries_, [&](const Entry& entry) {
        return entry.key.profile.id == profile_id && entry.key.provider_id == provider_id &&
               entry.key.models_dir == models_dir;
    });
    for (int attempt = 1;; ++attempt) {
        BuiltRunner built = build_runner(profiles, profile_id, provider_id, models_dir);
        ++builds_;
        std::shared_ptr<const EmbeddingModelRunner> runner = std::move(built.runner);
        Key after = key_now();
        const bool stable = after == key;
        if (stable && built.status.available) {
            entries_.push_front(Entry{std::move(key), runner});
            if (entries_.size() > capacity_) entries_.resize(capacity_);
        }
        if (stable || attempt == kBuildAttempts) return SharedRunner{std::move(built.status), std::move(runner)};
        key = std::move(after);
    }
}

void RunnerCache::clear() {
    const std::lock_guard guard(mutex_);
    entries_.clear();
}

std::size_t RunnerCache::builds() const {
    const std::lock_guard guard(mutex_);
    return builds_;
}

}  // namespace quistal::model_runner
