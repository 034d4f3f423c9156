// A thumbnail pass: the worker pool, the result channel and the collector that records results
// in batches and reports progress.
#include "ingest/thumbnails.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "catalog/ids.h"

namespace quistal::thumbnails {
namespace {

namespace fs = std::filesystem;

// What a worker sends the collector for each candidate.
struct ReadyThumbnail {
    std::string asset_id;
    std::string thumb_path;  // lossy UTF-8
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct FailedThumbnail {
    std::string asset_id;
    std::string error;
};
struct ThumbnailResult {
    using Ready = ReadyThumbnail;
    using Failed = FailedThumbnail;
    std::variant<Ready, Failed> value;
};

// An unbounded many-to-one channel. It closes for the receiver when every sender is done; a
// sender learns that the receiver has gone from a refused send. Any thread; shared by the pass
// and its workers, so it lives until the last of them lets go.
class ResultChannel {
public:
    explicit ResultChannel(std::size_t senders) : senders_(senders) {}

    // False when the receiver has gone: the result is dropped and the sender should stop.
    bool send(ThumbnailResult result) {
        {
            const std::lock_guard lock(mutex_);
            if (receiver_gone_) return false;
            queue_.push_back(std::move(result));
        }
        changed_.notify_one();
        return true;
    }

    // One sender will send no more (called once per sender, also after a crash).
    void sender_done() {
        {
            const std::lock_guard lock(mutex_);
            if (senders_ > 0) --senders_;
        }
        changed_.notify_all();
    }

    // The next result, or none once the channel is empty and every sender is done.
    std::optional<ThumbnailResult> receive() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return std::nullopt;
        ThumbnailResult result = std::move(queue_.front());
        queue_.pop_front();
        return result;
    }

    // The receiver stops listening; later sends are refused.
    void close_receiver() {
        const std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        queue_.clear();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<ThumbnailResult> queue_;
    std::size_t senders_;
    bool receiver_gone_ = false;
};

// One worker thread with its share of the candidates. `crashed` is written by the worker before
// it ends and read by the pass only after joining it.
struct Worker {
    std::thread thread;
    bool crashed = false;
};

// The work of one worker. An exception escaping the rendering ends the worker as a crash, which
// the pass reports after joining it, the way a panicking thread would be; the other workers go on.
void run_worker(const std::shared_ptr<ResultChannel>& channel, const fs::path& thumbnails_dir,
                const std::vector<db::ThumbnailCandidate>& candidates, const RenderThumbnail& render, bool& crashed) {
    try {
        for (const db::ThumbnailCandidate& candidate : candidates) {
            const fs::path destination = thumbnails_dir / (candidate.asset_id + ".jpg");
            auto rendered = render(fs::path(candidate.path), destination);
            ThumbnailResult result{
                rendered ? ThumbnailResult{ThumbnailResult::Ready{candidate.asset_id, db::path_text_lossy(destination),
                                                                  rendered->width, rendered->height}}
                         : ThumbnailResult{ThumbnailResult::Failed{candidate.asset_id, std::move(rendered.error())}}};
            if (!channel->send(std::move(result))) break;
        }
    } catch (...) {
        crashed = true;
    }
    channel->sender_done();
}

// The collector's side of a pass: the held updates, the counters and the progress rule.
class Collector {
public:
    Collector(const std::string& sqlite_path, events::EventEmitter& app) : sqlite_path_(sqlite_path), app_(app) {
        ready_.reserve(kResultBatchSize);
        errors_.reserve(kResultBatchSize);
    }

    [[nodiscard]] std::expected<void, std::string> take(ThumbnailResult result) {
        if (auto* ready = std::get_if<ThumbnailResult::Ready>(&result.value)) {
            ready_.push_back(db::ThumbnailReadyUpdate{std::move(ready->asset_id), std::move(ready->thumb_path),
                                                      ready->width, ready->height});
            ++counts_.completed;
        } else {
            auto& failed = std::get<ThumbnailResult::Failed>(result.value);
            errors_.push_back(db::ThumbnailErrorUpdate{std::move(failed.asset_id), std::move(failed.error)});
            ++counts_.failed;
        }
        if (ready_.size() + errors_.size() >= kResultBatchSize) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        const std::uint64_t total = counts_.completed + counts_.failed;
        if (total - total_at_last_event_ >= kProgressInterval) {
            emit_progress();
            total_at_last_event_ = total;
        }
        return {};
    }

    [[nodiscard]] std::expected<void, std::string> flush() {
        return flush_thumbnail_results(sqlite_path_, ready_, errors_);
    }

    void emit_progress() { app_.emit(events::ThumbnailProgress{counts_.completed, counts_.failed}); }

    [[nodiscard]] const ThumbnailPassCounts& counts() const { return counts_; }

private:
    const std::string& sqlite_path_;
    events::EventEmitter& app_;
    std::vector<db::ThumbnailReadyUpdate> ready_;
    std::vector<db::ThumbnailErrorUpdate> errors_;
    ThumbnailPassCounts counts_;
    std::uint64_t total_at_last_event_ = 0;
};

// The worker threads of one pass. However the pass's thread leaves (an answer, or an exception
// from starting a worker or from collecting), the receiver closes first, so that running workers
// stop at their next send, and every started worker is joined: a joinable thread is never
// destroyed, which would end the process.
class WorkerPool {
public:
    WorkerPool(std::shared_ptr<ResultChannel> channel, unsigned size) : channel_(std::move(channel)), workers_(size) {}
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool() {
        channel_->close_receiver();
        join();
    }

    // Stable for the pool's life: each worker writes its own crash flag.
    Worker& operator[](unsigned index) { return workers_[index]; }

    // Joins the started workers in the order they were started.
    void join() {
        for (Worker& worker : workers_) {
            if (worker.thread.joinable()) worker.thread.join();
        }
    }

    // Only after `join`.
    [[nodiscard]] bool any_crashed() const {
        return std::ranges::any_of(workers_, [](const Worker& worker) { return worker.crashed; });
    }

private:
    std::shared_ptr<ResultChannel> channel_;
    std::vector<Worker> workers_;
};

}  // namespace

unsigned thumbnail_worker_count(std::optional<unsigned> processors, std::size_t candidates) {
    const unsigned pool = std::clamp(processors.value_or(kMinWorkers), kMinWorkers, kMaxWorkers);
    return static_cast<unsigned>(std::min<std::size_t>(pool, candidates));
}

std::optional<unsigned> available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
    const unsigned online = std::thread::hardware_concurrency();
    if (online > 0) return online;
    return std::nullopt;
}

std::expected<void, std::string> flush_thumbnail_results(const std::string& sqlite_path,
                                                         std::vector<db::ThumbnailReadyUpdate>& ready,
                                                         std::vector<db::ThumbnailErrorUpdate>& errors) {
    if (ready.empty() && errors.empty()) return {};
    if (auto marked = db::mark_thumbnail_results(sqlite_path, ready, errors); !marked) return marked;
    ready.clear();
    errors.clear();
    return {};
}

std::expected<ThumbnailPassCounts, std::string> generate_missing_thumbnails(
    const std::string& sqlite_path, const fs::path& thumbnails_dir, std::optional<std::uint64_t> limit,
    events::EventEmitter& app, const ThumbnailPassEnvironment& environment) {
    std::error_code folder_error;
    fs::create_directories(thumbnails_dir, folder_error);
    if (folder_error) {
        return std::unexpected("failed to create folder " + thumbnails_dir.string() + ": " + folder_error.message());
    }

    auto candidates = db::load_thumbnail_candidates(sqlite_path, limit);
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    if (candidates->empty()) {
        app.emit(events::ThumbnailProgress{0, 0});
        return ThumbnailPassCounts{};
    }

    const unsigned worker_count = thumbnail_worker_count(
        environment.processors ? environment.processors : available_processors(), candidates->size());
    std::vector<std::vector<db::ThumbnailCandidate>> shares(worker_count);
    for (std::size_t i = 0; i < candidates->size(); ++i) {
        shares[i % worker_count].push_back(std::move((*candidates)[i]));
    }
    const RenderThumbnail render = environment.render ? environment.render : RenderThumbnail(generate_thumbnail);

    auto channel = std::make_shared<ResultChannel>(worker_count);
    WorkerPool workers(channel, worker_count);
    for (unsigned w = 0; w < worker_count; ++w) {
        try {
            // Each worker owns its copies of what it needs, so nothing it touches can go away
            // while it runs.
            workers[w].thread = std::thread([channel, thumbnails_dir, share = std::move(shares[w]), render,
                                             &crashed = workers[w].crashed] {
                run_worker(channel, thumbnails_dir, share, render, crashed);
            });
        } catch (const std::system_error&) {
            // The pool stops and joins the workers already running.
            return std::unexpected(std::string(kSpawnFailed));
        }
    }

    Collector collector(sqlite_path, app);
    while (std::optional<ThumbnailResult> result = channel->receive()) {
        // On a failure the pool stops the workers at their next send; each finishes at most the
        // image it is on.
        if (auto taken = collector.take(std::move(*result)); !taken) return std::unexpected(std::move(taken.error()));
    }

    workers.join();
    if (workers.any_crashed()) return std::unexpected(std::string(kWorkerPanicked));
    if (auto flushed = collector.flush(); !flushed) return std::unexpected(std::move(flushed.error()));
    collector.emit_progress();
    return collector.counts();
}

}  // namespace quistal::thumbnails
