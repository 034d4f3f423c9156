// The renderings' queue on its own threads, with real image files: what it drops, what its asks
// share, what it keeps, and in which order it serves them.
#include "platform/webshell/rendering_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../support/temp_dir.h"
#include "../../support/thread_gate.h"
#include "test_image_writers.h"

namespace quistal::webshell {
namespace {

namespace fs = std::filesystem;
using image::testing::png_rgb_bytes;
using image::testing::write_file;

// What the asks answered, as the scheme's requests would: by URL, in the order they came.
class Answers {
public:
    void ran(const std::string& url, std::vector<std::uint8_t> bytes, bool ok) {
        {
            const std::lock_guard lock(mutex_);
            order_.push_back(url);
            results_[url].push_back({std::move(bytes), ok});
            ++answered_;
        }
        changed_.notify_all();
    }
    void dropped(const std::string& url) {
        {
            const std::lock_guard lock(mutex_);
            dropped_.push_back(url);
            ++answered_;
        }
        changed_.notify_all();
    }
    // Waits until `count` asks in all were answered (run or dropped); false after 60 s.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return answered_ >= count; });
    }
    std::size_t answered() {
        const std::lock_guard lock(mutex_);
        return answered_;
    }
    std::vector<std::string> order() {
        const std::lock_guard lock(mutex_);
        return order_;
    }
    std::vector<std::string> dropped() {
        const std::lock_guard lock(mutex_);
        return dropped_;
    }
    struct Result {
        std::vector<std::uint8_t> bytes;
        bool ok = false;
    };
    std::vector<Result> results(const std::string& url) {
        const std::lock_guard lock(mutex_);
        return results_[url];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t answered_ = 0;
    std::vector<std::string> order_;
    std::vector<std::string> dropped_;
    std::map<std::string, std::vector<Result>> results_;
};

class RenderingQueueTest : public ::testing::Test {
protected:
    fs::path home_file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const fs::path file = temp_ / ("home/" + name);
        fs::create_directories(file.parent_path());
        write_file(file, bytes);
        return file;
    }

    static std::string url_of(const fs::path& file, std::uint32_t side = 320) {
        return "asset://localhost" + file.string() + "?size=" + std::to_string(side);
    }

    // An ask as the scheme makes one: its own scope check, then the rendering through the group.
    RenderingQueue::Ask ask(const std::string& url, PageTicket ticket = {}) {
        return {url, std::move(ticket),
                [this, url](SharedRendering& shared) {
                    const AssetAnswer answer = answer_asset_request(scope_, url, std::nullopt);
                    ASSERT_EQ(answer.status, 200) << answer.message;
                    auto rendering = shared.render(answer);
                    answers_->ran(url, rendering ? *rendering : std::vector<std::uint8_t>{}, rendering.has_value());
                },
                [this, url] { answers_->dropped(url); }};
    }

    // An ask that keeps its thread until the gate is released; `started` counts those running.
    RenderingQueue::Ask blocker(const std::string& name, test_support::ThreadGate& gate) {
        return {name, {},
                [this, name, &gate](SharedRendering&) {
                    {
                        const std::lock_guard lock(blockers_mutex_);
                        ++blockers_running_;
                    }
                    blockers_changed_.notify_all();
                    gate.pass();
                    answers_->ran(name, {}, true);
                },
                [this, name] { answers_->dropped(name); }};
    }

    void wait_for_blockers(int count) {
        std::unique_lock lock(blockers_mutex_);
        ASSERT_TRUE(blockers_changed_.wait_for(lock, std::chrono::seconds(30),
                                               [&] { return blockers_running_ >= count; }));
    }

    static std::uint64_t made() { return rendering_counts().made; }

    test_support::TempDir temp_;
    AssetScope scope_ = AssetScope::create({temp_.path() / "home"}, {});
    std::unique_ptr<Answers> answers_ = std::make_unique<Answers>();
    std::mutex blockers_mutex_;
    std::condition_variable blockers_changed_;
    int blockers_running_ = 0;
};

TEST_F(RenderingQueueTest, AsksQueuedForAPageThatReloadedOrClosedAreDroppedWithoutADecode) {
    // Wallpaper-sized, as the renderings that cost most.
    const fs::path original = home_file("wallpaper.png", png_rgb_bytes(image::testing::flat_image(5120, 2880, 40, 90, 160)));
    std::vector<std::string> urls;
    for (int i = 0; i < 20; ++i) {
        const fs::path copy = temp_ / ("home/copy-" + std::to_string(i) + ".png");
        fs::copy_file(original, copy);
        urls.push_back(url_of(copy));
    }
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed" : "reloaded");
        answers_ = std::make_unique<Answers>();
        blockers_running_ = 0;
        const auto before = rendering_counts();
        auto page = PageGeneration::create();
        test_support::ThreadGate gate;
        gate.hold();
        {
            RenderingQueue queue(2, kRenderingCacheBytes);
            queue.submit(blocker("blocker-1", gate));
            queue.submit(blocker("blocker-2", gate));
            wait_for_blockers(2);
            for (const std::string& url : urls) queue.submit(ask(url, page->ticket()));
            if (closed) {
                page->close();
            } else {
                page->advance();
                // The page after the reload asks for one of them again: that one is made.
                queue.submit(ask(urls[3], page->ticket()));
            }
            gate.release();
            ASSERT_TRUE(answers_->wait_for(2 + urls.size() + (closed ? 0 : 1)));
        }
        const auto after = rendering_counts();
        EXPECT_EQ(answers_->dropped().size(), urls.size());
        EXPECT_EQ(after.dropped - before.dropped, urls.size());
        EXPECT_EQ(after.made - before.made, closed ? 0U : 1U);
        if (!closed) {
            ASSERT_EQ(answers_->results(urls[3]).size(), 1U);
            EXPECT_TRUE(answers_->results(urls[3])[0].ok);
        }
    }
}

// One decode for every ask of a URL made while its rendering is queued or running, whatever
// the rendering's result: a file that does not decode is tried once too.
TEST_F(RenderingQueueTest, AsksOfOneUrlWhileItsRenderingIsQueuedOrRunningShareOneDecode) {
    const std::string photo = url_of(home_file("photo.png", png_rgb_bytes(image::testing::pattern_image(1280, 720))));
    const std::string broken = url_of(home_file("broken.png", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'}));
    for (const std::string& url : {photo, broken}) {
        SCOPED_TRACE(url);
        answers_ = std::make_unique<Answers>();
        blockers_running_ = 0;
        // Queued: three asks behind a busy thread.
        std::uint64_t before = made();
        {
            test_support::ThreadGate gate;
            gate.hold();
            RenderingQueue queue(1, kRenderingCacheBytes);
            queue.submit(blocker("blocker", gate));
            wait_for_blockers(1);
            for (int i = 0; i < 3; ++i) queue.submit(ask(url));
            gate.release();
            ASSERT_TRUE(answers_->wait_for(4));
        }
        EXPECT_EQ(made() - before, 1U);

        // Running: an ask that joins while the group's first ask still holds the thread after
        // its rendering. A new queue, whose cache holds nothing yet: the group itself answers.
        before = made();
        {
            RenderingQueue queue(1, kRenderingCacheBytes);
            test_support::ThreadGate after_render;
            after_render.hold();
            std::mutex rendered_mutex;
            std::condition_variable rendered_changed;
            bool rendered = false;
            queue.submit({url, {},
                          [&](SharedRendering& shared) {
                              const AssetAnswer answer = answer_asset_request(scope_, url, std::nullopt);
                              auto result = shared.render(answer);
                              {
                                  const std::lock_guard lock(rendered_mutex);
                                  rendered = true;
                              }
                              rendered_changed.notify_all();
                              after_render.pass();
                              answers_->ran(url, result ? *result : std::vector<std::uint8_t>{}, result.has_value());
                          },
                          [&] { answers_->dropped(url); }});
            {
                std::unique_lock lock(rendered_mutex);
                ASSERT_TRUE(rendered_changed.wait_for(lock, std::chrono::seconds(30), [&] { return rendered; }));
            }
            queue.submit(ask(url));
            after_render.release();
            ASSERT_TRUE(answers_->wait_for(6));
        }
        EXPECT_EQ(made() - before, 1U);

        const auto results = answers_->results(url);
        ASSERT_EQ(results.size(), 5U);
        for (const auto& result : results) {
            EXPECT_EQ(result.ok, url == photo);
            EXPECT_EQ(result.bytes, results[0].bytes);
        }
        EXPECT_TRUE(answers_->dropped().empty());
    }
}

TEST_F(RenderingQueueTest, ARenderingIsKeptUntilItsFileChanges) {
    const fs::path file = home_file("room.png", png_rgb_bytes(image::testing::pattern_image(1280, 720)));
    const fs::path other_name = temp_ / "home/room-link.png";
    fs::create_symlink(file, other_name);
    RenderingQueue queue(2, kRenderingCacheBytes);
    std::size_t asked = 0;
    // The rendering's decoded size, and how many decodes the ask cost.
    const auto render = [&](const fs::path& path, std::uint32_t side = 320) {
        const std::uint64_t before = made();
        const std::string url = url_of(path, side);
        queue.submit(ask(url));
        EXPECT_TRUE(answers_->wait_for(++asked));
        const auto results = answers_->results(url);
        EXPECT_TRUE(!results.empty() && results.back().ok);
        const fs::path out = temp_ / "rendering.jpg";
        write_file(out, results.back().bytes);
        const auto decoded = image::testing::load(out);
        EXPECT_TRUE(decoded.has_value());
        return std::pair{decoded ? decoded->size() : image::PixelSize{}, made() - before};
    };
    EXPECT_EQ(render(file), std::pair(image::PixelSize{320, 180}, std::uint64_t{1}));
    EXPECT_EQ(render(file), std::pair(image::PixelSize{320, 180}, std::uint64_t{0}));
    // Another name of the same file finds its rendering; another size is another rendering.
    EXPECT_EQ(render(other_name), std::pair(image::PixelSize{320, 180}, std::uint64_t{0}));
    EXPECT_EQ(render(file, 160), std::pair(image::PixelSize{160, 90}, std::uint64_t{1}));

    // Written again in place with another picture: the old rendering is never answered.
    write_file(file, png_rgb_bytes(image::testing::pattern_image(600, 600, 7)));
    EXPECT_EQ(render(file), std::pair(image::PixelSize{320, 320}, std::uint64_t{1}));
    EXPECT_EQ(render(file), std::pair(image::PixelSize{320, 320}, std::uint64_t{0}));
    // The same bytes written again (a restored copy, say) change only the file's times.
    const auto same = image::testing::read_file(file);
    write_file(file, same);
    EXPECT_EQ(render(file), std::pair(image::PixelSize{320, 320}, std::uint64_t{1}));
}

TEST_F(RenderingQueueTest, TheNewestAskGoesFirstAndAnAskAgainMovesItsRenderingUp) {
    std::vector<std::string> urls;
    for (const char* name : {"a.png", "b.png", "c.png"}) {
        urls.push_back(url_of(home_file(name, png_rgb_bytes(image::testing::pattern_image(64, 48)))));
    }
    test_support::ThreadGate gate;
    gate.hold();
    RenderingQueue queue(1, kRenderingCacheBytes);
    queue.submit(blocker("blocker", gate));
    wait_for_blockers(1);
    for (const std::string& url : urls) queue.submit(ask(url));
    queue.submit(ask(urls[0]));
    gate.release();
    ASSERT_TRUE(answers_->wait_for(5));
    EXPECT_EQ(answers_->order(), (std::vector<std::string>{"blocker", urls[0], urls[0], urls[2], urls[1]}));
}

TEST_F(RenderingQueueTest, TheQueuesEndDropsWhatIsQueuedAndWaitsForTheRenderingsBeingMade) {
    std::vector<std::string> urls;
    for (int i = 0; i < 5; ++i) {
        urls.push_back(url_of(
            home_file("p" + std::to_string(i) + ".png", png_rgb_bytes(image::testing::pattern_image(64, 48)))));
    }
    test_support::ThreadGate gate;
    gate.hold();
    const std::uint64_t before = made();
    auto queue = std::make_unique<RenderingQueue>(1, kRenderingCacheBytes);
    queue->submit(blocker("blocker", gate));
    wait_for_blockers(1);
    for (const std::string& url : urls) queue->submit(ask(url));
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        queue.reset();
        ended = true;
    });
    // The queued asks are dropped at once; the end then waits for the one running.
    EXPECT_TRUE(answers_->wait_for(urls.size()));
    EXPECT_EQ(answers_->dropped().size(), urls.size());
    EXPECT_FALSE(ended);
    gate.release();
    ender.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(answers_->order(), std::vector<std::string>{"blocker"});
    EXPECT_EQ(made() - before, 0U);
}

// Many threads ask for a few URLs at once while the queue's threads serve them: every ask is
// answered once, with its URL's one rendering, and each file is decoded once.
TEST_F(RenderingQueueTest, ConcurrentAsksAreEachAnsweredOnceAndEachFileDecodedOnce) {
    std::vector<std::string> urls;
    for (int i = 0; i < 5; ++i) {
        urls.push_back(url_of(home_file("c" + std::to_string(i) + ".png",
                                        png_rgb_bytes(image::testing::pattern_image(640, 360, i + 1)))));
    }
    const std::uint64_t before = made();
    constexpr int kSenders = 8;
    constexpr int kEach = 40;
    {
        RenderingQueue queue(4, kRenderingCacheBytes);
        std::vector<std::thread> senders;
        for (int s = 0; s < kSenders; ++s) {
            senders.emplace_back([&, s] {
                for (int i = 0; i < kEach; ++i) queue.submit(ask(urls[(s + i) % urls.size()]));
            });
        }
        for (std::thread& sender : senders) sender.join();
        ASSERT_TRUE(answers_->wait_for(kSenders * kEach));
    }
    EXPECT_EQ(answers_->answered(), std::size_t{kSenders * kEach});
    EXPECT_EQ(made() - before, urls.size());
    for (const std::string& url : urls) {
        const auto results = answers_->results(url);
        EXPECT_EQ(results.size(), std::size_t{kSenders * kEach} / urls.size());
        for (const auto& result : results) {
            EXPECT_TRUE(result.ok);
            EXPECT_EQ(result.bytes, results[0].bytes);
        }
    }
}

TEST(RenderingCache, KeepsWithinItsBytesLettingTheLeastRecentlyUsedGo) {
    const auto key = [](std::uint64_t inode) { return RenderingKey{1, inode, 100, 5, 6, 5, 6, 320}; };
    const auto bytes = [](std::size_t size, std::uint8_t fill) { return std::vector<std::uint8_t>(size, fill); };
    RenderingCache cache(1000);
    cache.keep(key(1), bytes(400, 1));
    cache.keep(key(2), bytes(400, 2));
    ASSERT_NE(cache.find(key(1)), nullptr);  // now the most recent
    cache.keep(key(3), bytes(400, 3));
    EXPECT_EQ(cache.find(key(2)), nullptr);
    ASSERT_NE(cache.find(key(1)), nullptr);
    EXPECT_EQ(*cache.find(key(1)), bytes(400, 1));
    ASSERT_NE(cache.find(key(3)), nullptr);
    EXPECT_EQ(cache.size_bytes(), 800U);

    // Kept again under its key: replaced, counted once.
    cache.keep(key(3), bytes(500, 4));
    EXPECT_EQ(cache.size_bytes(), 900U);
    EXPECT_EQ(*cache.find(key(3)), bytes(500, 4));
    // Larger than the whole cache: not kept, and nothing let go for it.
    cache.keep(key(4), bytes(1001, 5));
    EXPECT_EQ(cache.find(key(4)), nullptr);
    EXPECT_EQ(cache.size_bytes(), 900U);
    // Exactly the capacity: everything else goes.
    cache.keep(key(5), bytes(1000, 6));
    EXPECT_EQ(cache.size_bytes(), 1000U);
    EXPECT_EQ(cache.find(key(1)), nullptr);
    EXPECT_NE(cache.find(key(5)), nullptr);
}

}  // namespace
}  // namespace quistal::webshell
