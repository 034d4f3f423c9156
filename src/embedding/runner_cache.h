// Built runners kept between searches and embedding runs, so that a search does not load two
// ONNX sessions and a tokenizer again every time.
//
// A runner is handed out again only when everything it was built from is unchanged: the profile
// record, the provider, the models folder and the version (device, inode, size, modification
// time) of every file the profile needs. A settings change (another profile or provider) or a
// model file replaced on disk therefore leads to a new build on the next call, and the runner
// built for the old state leaves the cache when newer ones push it out (it holds the two most
// recently used). A build whose files changed while it was loading them (a file being written)
// is built again, and never kept unless its files stayed the same from start to end.
//
// The readiness is probed on every call, as `build_runner` does, so a runner is only handed out
// while its profile is ready; a profile that is not ready gets an `UnavailableOnnxRunner`.
//
// Threads: any thread. A build runs outside the cache's lock, so that `held_runner` never waits
// for one (the command thread asks it while a build of seconds goes on elsewhere). A caller that
// needs a runner of the same settings (profile, provider, models folder) as a build in progress
// waits for that build and takes its answer: two callers that need the same runner load it once,
// and one settings' sessions are never loaded twice at once. Runners are shared and may be used by
// several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/model_records.h"
#include "embedding/file_identity.h"
#include "embedding/model_runner.h"

namespace quistal::model_runner {

// What `RunnerCache::runner_for` answers: look at `status.available` before using the runner.
struct SharedRunner {
    models::ModelRuntimeStatus status;
    std::shared_ptr<const EmbeddingModelRunner> runner;
};

// The arguments of `build_runner`, kept together for a caller that asks later or elsewhere.
struct RunnerRequest {
    std::vector<models::ModelProfile> profiles;
    std::string profile_id;
    std::string provider_id;
    std::string models_dir;
};

// How the cache builds a runner: `build_runner`, unless a test needs to hold a build.
using RunnerBuild = std::function<BuiltRunner(const std::vector<models::ModelProfile>&, const std::string&,
                                              const std::string&, const std::string&)>;

class RunnerCache {
public:
    explicit RunnerCache(std::size_t capacity = 2, RunnerBuild build = build_runner)
        : capacity_(capacity), build_(std::move(build)) {}

    // The cache the search commands and the embedding runs share.
    [[nodiscard]] static RunnerCache& process_wide();

    // What `build_runner` with these arguments answers, from the cache when it holds a runner
    // built from the same state; otherwise built now, or taken from the build of the same
    // settings in progress. What a build throws reaches every caller that waited for it.
    [[nodiscard]] SharedRunner runner_for(const std::vector<models::ModelProfile>& profiles,
                                          const std::string& profile_id, const std::string& provider_id,
                                          const std::string& models_dir);
    [[nodiscard]] SharedRunner runner_for(const RunnerRequest& request) {
        return runner_for(request.profiles, request.profile_id, request.provider_id, request.models_dir);
    }

    // What `runner_for` would answer when that needs no build: the probe's status with an
    // `UnavailableOnnxRunner` when the profile is not ready, or the held runner. None when the
    // runner must be built first, also while a build of it is in progress; never waits for one.
    [[nodiscard]] std::optional<SharedRunner> held_runner(const RunnerRequest& request);

    // Drops every held runner (users of one keep it until they let go).
    void clear();

    // How many runners were built so far, for tests that check reuse.
    [[nodiscard]] std::size_t builds() const;

private:
    struct Settings {
        models::ModelProfile profile;
        std::string provider_id;
        std::string models_dir;

        friend bool operator==(const Settings&, const Settings&) = default;
    };
    struct Key {
        Settings settings;
        std::vector<std::optional<files::FileIdentity>> files;

        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Entry {
        Key key;
        std::shared_ptr<const EmbeddingModelRunner> runner;
    };
    struct Build {
        Settings settings;
        std::shared_future<SharedRunner> answer;
    };

    // What a runner of `request` is built from now: the settings and the versions of
    // `required_files` (the probe's list), looked up on disk.
    static Key key_of(const RunnerRequest& request, const std::vector<std::string>& required_files);
    // The held runner of `key`, made the most recently used; null when none is held. Under the lock.
    std::shared_ptr<const EmbeddingModelRunner> take_held(const Key& key);
    // Builds until the files stay the same from start to end (or the attempts run out), keeping a
    // stable runner. Called without the lock.
    SharedRunner build(const RunnerRequest& request, const std::vector<std::string>& required_files, Key key);

    const std::size_t capacity_;
    const RunnerBuild build_;
    mutable std::mutex mutex_;
    // Most recently used first.
    std::list<Entry> entries_;
    // The builds in progress, one per settings.
    std::list<Build> building_;
    std::size_t builds_ = 0;
};

}  // namespace quistal::model_runner
