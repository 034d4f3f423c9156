#include "embedding/runner_cache.h"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include "embedding/model_assets.h"

namespace quistal::model_runner {

namespace {

// Loading a file that is being written gives a broken runner; after this many builds that saw
// their files change, the last one is answered without being kept.
constexpr int kBuildAttempts = 3;

SharedRunner unavailable(models::ModelRuntimeStatus status) {
    auto runner = std::make_shared<const UnavailableOnnxRunner>(status);
    return SharedRunner{std::move(status), std::move(runner)};
}

}  // namespace

RunnerCache& RunnerCache::process_wide() {
    // Never destroyed: a run still active at exit may be using it after static destructors.
    static auto* const cache = new RunnerCache();
    return *cache;
}

RunnerCache::Key RunnerCache::key_of(const RunnerRequest& request, const std::vector<std::string>& required_files) {
    // Only called for a profile the probe found ready, which is among the profiles.
    const auto profile = std::ranges::find(request.profiles, request.profile_id, &models::ModelProfile::id);
    const std::filesystem::path model_dir = model_assets::model_dir_for(request.models_dir, request.profile_id);
    Key key{Settings{*profile, request.provider_id, request.models_dir}, {}};
    key.files.reserve(required_files.size());
    for (const std::string& name : required_files) key.files.push_back(files::file_identity(model_dir / name));
    return key;
}

std::shared_ptr<const EmbeddingModelRunner> RunnerCache::take_held(const Key& key) {
    const auto held = std::ranges::find(entries_, key, &Entry::key);
    if (held == entries_.end()) return nullptr;
    entries_.splice(entries_.begin(), entries_, held);
    return held->runner;
}

std::optional<SharedRunner> RunnerCache::held_runner(const RunnerRequest& request) {
    models::ModelRuntimeStatus status =
        probe_runtime(request.profiles, request.profile_id, request.provider_id, request.models_dir);
    if (!status.available) return unavailable(std::move(status));
    const Key key = key_of(request, status.requiredFiles);
    const std::lock_guard guard(mutex_);
    std::shared_ptr<const EmbeddingModelRunner> runner = take_held(key);
    if (!runner) return std::nullopt;
    return SharedRunner{std::move(status), std::move(runner)};
}

SharedRunner RunnerCache::runner_for(const std::vector<models::ModelProfile>& profiles,
                                     const std::string& profile_id, const std::string& provider_id,
                                     const std::string& models_dir) {
    models::ModelRuntimeStatus status = probe_runtime(profiles, profile_id, provider_id, models_dir);
    if (!status.available) return unavailable(std::move(status));
    const RunnerRequest request{profiles, profile_id, provider_id, models_dir};
    Key key = key_of(request, status.requiredFiles);

    std::unique_lock lock(mutex_);
    if (auto runner = take_held(key)) return SharedRunner{std::move(status), std::move(runner)};
    const auto in_progress = std::ranges::find(building_, key.settings, &Build::settings);
    if (in_progress != building_.end()) {
        const std::shared_future<SharedRunner> answer = in_progress->answer;
        lock.unlock();
        return answer.get();
    }

    // A runner of the same settings built from older files is of no use any more; letting it go
    // before loading the new one keeps two sets of sessions from being held at once.
    // Its sessions are freed after the lock is given back, as every dropped runner's are.
    std::list<Entry> stale;
    for (auto entry = entries_.begin(); entry != entries_.end();) {
        const Settings& settings = entry++->key.settings;
        if (settings.profile.id == profile_id && settings.provider_id == provider_id &&
            settings.models_dir == models_dir) {
            stale.splice(stale.end(), entries_, std::prev(entry));
        }
    }
    std::promise<SharedRunner> promise;
    const auto mine = building_.insert(building_.end(), Build{key.settings, promise.get_future().share()});
    lock.unlock();
    stale.clear();
    const auto finished = [&] {
        const std::lock_guard guard(mutex_);
        building_.erase(mine);
    };
    try {
        SharedRunner built = build(request, status.requiredFiles, std::move(key));
        finished();
        promise.set_value(built);
        return built;
    } catch (...) {
        finished();
        promise.set_exception(std::current_exception());
        throw;
    }
}

SharedRunner RunnerCache::build(const RunnerRequest& request, const std::vector<std::string>& required_files,
                                Key key) {
    for (int attempt = 1;; ++attempt) {
        BuiltRunner built = build_(request.profiles, request.profile_id, request.provider_id, request.models_dir);
        std::shared_ptr<const EmbeddingModelRunner> runner = std::move(built.runner);
        Key after = key_of(request, required_files);
        const bool stable = after == key;
        std::list<Entry> pushed_out;
        {
            const std::lock_guard guard(mutex_);
            ++builds_;
            if (stable && built.status.available) {
                entries_.push_front(Entry{std::move(key), runner});
                while (entries_.size() > capacity_) pushed_out.splice(pushed_out.end(), entries_, std::prev(entries_.end()));
            }
        }
        if (stable || attempt == kBuildAttempts) return SharedRunner{std::move(built.status), std::move(runner)};
        key = std::move(after);
    }
}

void RunnerCache::clear() {
    std::list<Entry> dropped;
    const std::lock_guard guard(mutex_);
    dropped.swap(entries_);
}

std::size_t RunnerCache::builds() const {
    const std::lock_guard guard(mutex_);
    return builds_;
}

}  // namespace quistal::model_runner
