// The queue of the `asset` scheme's reduced renderings: who still wants one, who shares one.
//
// Renderings decode whole images, so they run on a few threads of their own at normal priority
// (they serve the window), newest ask first (the page asks for the cards in view last; those
// asked before may have scrolled away).
// - An ask carries the page it was made for (a ticket of the page's generation). A page that
//   reloads or closes moves its generation on, and the asks still queued for it are dropped
//   when their turn comes, without a decode: nobody would see them.
// - Asks with the same join key (the URL) while one of them is queued or running form one
//   group, answered one after the other on the same thread; within a group a rendering of the
//   same file and size is made once and its result, whatever it is, answers every ask.
// - Successful renderings are kept in a RenderingCache, so an ask made later answers from there.
// Each ask still makes its own answer (its scope check included); only the decode is shared.
//
// Threads: `submit` from any thread; runs and drops are called on the queue's threads, except
// the drops of the asks still queued when the queue is destroyed (on the destroying thread). Ownership: the queue owns its threads and its cache; destroying it drops what is
// queued and waits for the runs in progress.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/webshell/asset_rendering.h"
#include "platform/webshell/rendering_cache.h"

namespace quistal::webshell {

// What a rendering answers: render_reduced's result, handed on as it is.
using RenderingResult = decltype(render_reduced(std::declval<const AssetAnswer&>()));

// A few small JPEGs' worth: a screen of cards and the ones around it.
inline constexpr std::size_t kRenderingCacheBytes = std::size_t{6} * 1024 * 1024;

// Half the cores, at most 4: a few decodes at once, beside the thumbnail pass.
[[nodiscard]] unsigned rendering_threads();

// How many renderings this process was asked for, made (render_reduced called) and dropped
// unmade because their page had gone; all queues together.
struct RenderingCounts {
    std::uint64_t asked = 0;
    std::uint64_t made = 0;
    std::uint64_t dropped = 0;
};
[[nodiscard]] RenderingCounts rendering_counts();

class PageGeneration;

// The page an ask was made for. A ticket of no page is always current.
struct PageTicket {
    std::shared_ptr<const PageGeneration> page;
    std::uint64_t generation = 0;

    [[nodiscard]] bool current() const;
};

// The generations of the page one view shows. Any thread.
class PageGeneration : public std::enable_shared_from_this<PageGeneration> {
public:
    [[nodiscard]] static std::shared_ptr<PageGeneration> create() {
        return std::shared_ptr<PageGeneration>(new PageGeneration());
    }

    // A ticket for the page shown now.
    [[nodiscard]] PageTicket ticket() const;
    // A new page starts loading: tickets given before are no longer current.
    void advance() { ++generation_; }
    // The view is gone: no ticket is current again.
    void close() { closed_ = true; }

private:
    friend struct PageTicket;
    PageGeneration() = default;

    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> closed_{false};
};

// What the asks of one group share: the renderings made for them.
class SharedRendering {
public:
    explicit SharedRendering(RenderingCache& cache) : cache_(cache) {}

    // The rendering `answer` asks for (ok(), with rendering_side set): the one this group made
    // already for the same file and size, else the cached one, else made now (and cached when
    // it succeeded).
    [[nodiscard]] RenderingResult render(const AssetAnswer& answer);

private:
    RenderingCache& cache_;
    std::vector<std::pair<RenderingKey, RenderingResult>> made_;
};

class RenderingQueue {
public:
    // One ask. Exactly one of `run` and `drop` is called, once.
    struct Ask {
        std::string join_key;
        PageTicket ticket;
        // Answers the ask; renders through the group's SharedRendering.
        std::function<void(SharedRendering&)> run;
        // Answers an ask whose page has gone, or that the queue's end left unmade.
        std::function<void()> drop;
    };

    RenderingQueue(unsigned threads, std::size_t cache_bytes);
    ~RenderingQueue();
    RenderingQueue(const RenderingQueue&) = delete;
    RenderingQueue& operator=(const RenderingQueue&) = delete;

    void submit(Ask ask);

private:
    struct Group {
        std::string join_key;
        std::vector<Ask> asks;  // not begun yet
        std::uint64_t newest = 0;
        bool running = false;
    };

    void serve();
    void answer(Group& group, std::unique_lock<std::mutex>& lock);

    RenderingCache cache_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::atomic<bool> stopping_{false};
    std::uint64_t last_ask_ = 0;
    // Waiting groups, newest ask first.
    std::map<std::uint64_t, std::shared_ptr<Group>, std::greater<>> waiting_;
    // Every group waiting or running, by join key.
    std::unordered_map<std::string, std::shared_ptr<Group>> groups_;
    std::vector<std::thread> threads_;
};

}  // namespace quistal::webshell
