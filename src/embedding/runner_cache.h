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
// Threads: any thread. A build runs under the cache's lock, so two callers that need the same
// runner load it once; runners are shared and may be used by several threads at once.
#pragma once

#include <cstddef>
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

class RunnerCache {
public:
    explicit RunnerCache(std::size_t capacity = 2) : capacity_(capacity) {}

    // The cache the search commands and the embedding runs share.
    [[nodiscard]] static RunnerCache& process_wide();

    // What `build_runner` with these arguments answers, from the cache when it holds a runner
    // built from the same state.
    [[nodiscard]] SharedRunner runner_for(const std::vector<models::ModelProfile>& profiles,
                                          const std::string& profile_id, const std::string& provider_id,
                                          const std::string& models_dir);

    // Drops every held runner (users of one keep it until they let go).
    void clear();

    // How many runners were built so far, for tests that check reuse.
    [[nodiscard]] std::size_t builds() const;

private:
    struct Key {
        models::ModelProfile profile;
        std::string provider_id;
        std::string models_dir;
        std::vector<std::optional<files::FileIdentity>> files;

        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Entry {
        Key key;
        std::shared_ptr<const EmbeddingModelRunner> runner;
    };

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    // Most recently used first.
    std::list<Entry> entries_;
    std::size_t builds_ = 0;
};

}  // namespace quistal::model_runner
