/*
 * Runs rendering asks on worker threads, grouped by join key. Submitting puts an ask into its
 * group and the group into an order by newest ask; a worker takes the first group, answers its
 * asks with the mutex released, and repeats until none has joined meanwhile. The group map and the
 * waiting order change only under the mutex, while the stop flag is also read without it.
 */
#include "platform/webshell/rendering_queue.h"

#include <pthread.h>

#include <algorithm>

namespace quistal::webshell {

namespace {

std::atomic<std::uint64_t> g_asked{0};
std::atomic<std::uint64_t> g_made{0};
std::atomic<std::uint64_t> g_dropped{0};

// Swallows exceptions because this also runs in the destructor and on worker threads, where one
// escaping would end the process.
void drop(RenderingQueue::Ask& ask) {
    g_dropped.fetch_add(1, std::memory_order_relaxed);
    try {
        ask.drop();
    } catch (...) {
        // As for runs: an ask answers its own failures.
    }
}

}  // namespace

// The core count may be reported as 0, which the lower bound turns into 1 thread; 6 cores give 3,
// and 16 give 4.
unsigned rendering_threads() { return std::clamp(std::thread::hardware_concurrency() / 2, 1U, 4U); }

RenderingCounts rendering_counts() {
    return {g_asked.load(std::memory_order_relaxed), g_made.load(std::memory_order_relaxed),
            g_dropped.load(std::memory_order_relaxed)};
}

bool PageTicket::current() const { return !page || (!page->closed_ && page->generation_ == generation); }

// Sharing from this needs an object already owned by a shared_ptr, which the private constructor
// and create() ensure.
PageTicket PageGeneration::ticket() const { return {shared_from_this(), generation_}; }

RenderingResult SharedRendering::render(const AssetAnswer& answer) {
    const std::optional<RenderingKey> key = rendering_key(answer);
    // Without a key the result can be neither matched nor cached, so it is made for this ask
    // alone.
    if (!key) {
        g_made.fetch_add(1, std::memory_order_relaxed);
        return render_reduced(answer);
    }
    for (const auto& [made_key, result] : made_) {
        if (made_key == *key) return result;
    }
    if (const RenderingBytes kept = cache_.find(*key)) return RenderingResult(std::in_place, kept->begin(), kept->end());
    g_made.fetch_add(1, std::memory_order_relaxed);
    RenderingResult result = render_reduced(answer);
    if (result) cache_.keep(*key, *result);
    // Failures are remembered here too, though not in the cache: the group does not repeat a
    // failed decode, but a later group tries again.
    made_.emplace_back(*key, result);
    return result;
}

RenderingQueue::RenderingQueue(unsigned threads, std::size_t cache_bytes) : cache_(cache_bytes) {
    // The destructor does not run when a constructor throws, and destroying a joinable thread ends
    // the process, so the threads already started are stopped and joined here.
    try {
        for (unsigned i = 0; i < std::max(threads, 1U); ++i) threads_.emplace_back([this] { serve(); });
    } catch (...) {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        ready_.notify_all();
        for (std::thread& thread : threads_) thread.join();
        throw;
    }
}

RenderingQueue::~RenderingQueue() {
    std::vector<Ask> unmade;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        // Running groups keep their asks not begun yet here too; their threads find none left.
        for (auto& [key, group] : groups_) {
            std::ranges::move(group->asks, std::back_inserter(unmade));
            group->asks.clear();
        }
        waiting_.clear();
    }
    ready_.notify_all();
    // Dropped with the mutex free, so the callbacks do not run under it. Asks a worker has already
    // taken are not in this list; that worker drops those it has not begun.
    for (Ask& ask : unmade) drop(ask);
    for (std::thread& thread : threads_) thread.join();
}

void RenderingQueue::submit(Ask ask) {
    g_asked.fetch_add(1, std::memory_order_relaxed);
    {
        const std::lock_guard lock(mutex_);
        if (!stopping_) {
            const std::uint64_t sequence = ++last_ask_;
            auto& group = groups_[ask.join_key];
            if (!group) group = std::make_shared<Group>(Group{ask.join_key, {}, 0, false});
            group->asks.push_back(std::move(ask));
            // A group asked again goes where its newest ask would.
            if (!group->running) {
                // Asks for A, B, then A again get 1, 2 and 3: A moves from 1 to 3 and is served
                // before B. A new group's newest is 0, a number never given out, so this erases
                // nothing.
                waiting_.erase(group->newest);
                group->newest = sequence;
                waiting_.emplace(sequence, group);
            }
            ready_.notify_one();
            return;
        }
    }
    drop(ask);
}

void RenderingQueue::serve() {
    pthread_setname_np(pthread_self(), "asset-render");
    std::unique_lock lock(mutex_);
    while (true) {
        ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        const std::shared_ptr<Group> group = waiting_.begin()->second;
        waiting_.erase(waiting_.begin());
        // From here submit only adds asks to the group and does not queue it again, so no second
        // thread can take it.
        group->running = true;
        answer(*group, lock);
        // The mutex has been held since answer() saw the group empty, so no ask can join in
        // between and be lost.
        groups_.erase(group->join_key);
    }
}

// Answers the group's asks, and those that join it meanwhile, with one SharedRendering.
void RenderingQueue::answer(Group& group, std::unique_lock<std::mutex>& lock) {
    SharedRendering shared(cache_);
    while (!group.asks.empty()) {
        std::vector<Ask> asks = std::move(group.asks);
        // A moved-from vector has no promised content; clearing makes it surely empty for new
        // asks.
        group.asks.clear();
        lock.unlock();
        for (Ask& ask : asks) {
            // Checked before each ask, as the page may have gone while an earlier one was
            // decoding.
            if (stopping_ || !ask.ticket.current()) {
                drop(ask);
                continue;
            }
            try {
                ask.run(shared);
            } catch (...) {
                // A run answers its own failures; nothing it throws may end the thread.
            }
        }
        // Destroys the callbacks and what they hold before the mutex is taken again.
        asks.clear();
        lock.lock();
    }
}

}  // namespace quistal::webshell
