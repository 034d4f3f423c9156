// A search whose runner is not built yet waits off the command thread: the page's other calls are
// answered meanwhile, the search is answered once the runner is ready, and searches asked during
// one build share it. The calls go through the table's reply on a real command lane, as the shell
// sends them, over a real data folder with the tiny encoders; the test holds the runner's real
// build at a gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/recording_app_handle.h"
#include "../embedding/held_runner_builds.h"
#include "commands/command_table.h"
#include "commands/managed_objects.h"
#include "commands/runner_builds.h"
#include "platform/json/json_reader.h"
#include "platform/webshell/command_lane.h"
#include "search_fixture.h"

namespace quistal::commands {
namespace {

using namespace std::chrono_literals;
using model_runner::testing::HeldBuilds;
using testing::SearchCommandTest;

constexpr const char* kProfile = "siglip2_base";
constexpr const char* kQuery = "a photo of the cat";

// The ids of a search's answer, in its order.
std::vector<std::string> answered_ids(const CommandAnswer& answer) {
    if (!answer) return {"<error: " + answer.error() + ">"};
    auto document = json::Document::parse(*answer);
    if (!document) return {"<not JSON>"};
    std::vector<std::string> ids;
    for (const json::Value& asset : document->root().elements()) ids.emplace_back(asset.find("id")->as_string());
    return ids;
}

std::string search_args(const std::string& query, int limit, int offset = 0) {
    return R"({"query":")" + query + R"(","filters":{"kinds":[],"tags":[]},"limit":)" + std::to_string(limit) +
           R"(,"offset":)" + std::to_string(offset) + "}";
}

class SearchRunnerBuildsTest : public SearchCommandTest {
protected:
    void SetUp() override {
        SearchCommandTest::SetUp();
        install_models(kProfile);
        managed_.manage_app_state();
        managed_.manage(status_);
        std::promise<std::thread::id> lane_thread;
        lane_.post([&] { lane_thread.set_value(std::this_thread::get_id()); });
        command_thread_ = lane_thread.get_future().get();
    }

    void TearDown() override {
        // Whatever a failed check left held, nothing may wait for it at the end.
        held_.gate.release();
    }

    // Asks on the command lane as the shell does; the future gets the answer, and `answered_`
    // notes the call's label when it comes (marked when it came on another thread: bodies must
    // never overlap).
    std::future<CommandAnswer> ask(const std::string& label, std::string command, std::string args) {
        auto promise = std::make_shared<std::promise<CommandAnswer>>();
        std::future<CommandAnswer> answer = promise->get_future();
        const CallReply reply{
            [this, label, promise](CommandAnswer text) {
                {
                    const std::lock_guard lock(mutex_);
                    const bool here = std::this_thread::get_id() == command_thread_;
                    answered_.push_back(here ? label : label + " off the command thread");
                }
                promise->set_value(std::move(text));
            },
            lane_.poster(),
        };
        lane_.post([this, reply, command = std::move(command), args = std::move(args)] {
            table_.invoke(command, args, reply);
        });
        return answer;
    }

    std::vector<std::string> answered() {
        const std::lock_guard lock(mutex_);
        return answered_;
    }

    static bool arrives(std::future<CommandAnswer>& answer) { return answer.wait_for(30s) == std::future_status::ready; }

    HeldBuilds held_;
    model_runner::RunnerCache cache_{2, held_.build()};
    RunnerBuilds builds_{cache_};
    quistal::testing::RecordingAppHandle app_;
    ManagedObjects managed_;
    CommandTable table_{app_, managed_, &builds_};
    std::mutex mutex_;
    std::vector<std::string> answered_;
    std::thread::id command_thread_;
    // Stopped first, while everything its jobs use still exists.
    webshell::CommandLane lane_{"commands"};
};

TEST_F(SearchRunnerBuildsTest, CallsAreAnsweredWhileTheFirstSearchesWaitForOneBuildOfTheirRunner) {
    const testing::RankedVectors ranked = store_ranked(kProfile, embed_text(kQuery), 6);
    auto first = ask("first search", "search_text", search_args(kQuery, 3));
    held_.wait_until_begun(1);

    // The page's reads and a write, asked while the runner is being built.
    std::vector<std::future<CommandAnswer>> calls;
    calls.push_back(ask("state", "app_get_initial_state", "{}"));
    calls.push_back(ask("listing", "library_list_assets", R"({"limit":120,"offset":0})"));
    calls.push_back(ask("record", "history_record_recent_search",
                        R"({"queryText":"cat","searchType":"text","resultCount":3})"));
    calls.push_back(ask("recent", "history_list_recent_searches", R"({"limit":6})"));
    auto second = ask("second search", "search_text", search_args(kQuery, 3, 3));
    for (auto& call : calls) {
        ASSERT_TRUE(arrives(call)) << "a call waited for the runner's build";
        EXPECT_TRUE(call.get().has_value());
    }
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "answered before its runner was built";
    EXPECT_EQ(answered(), (std::vector<std::string>{"state", "listing", "record", "recent"}));

    held_.gate.release();
    ASSERT_TRUE(arrives(first));
    ASSERT_TRUE(arrives(second));
    const std::vector<std::string>& best = ranked.ids_by_rank;
    EXPECT_EQ(answered_ids(first.get()), std::vector<std::string>(best.begin(), best.begin() + 3));
    EXPECT_EQ(answered_ids(second.get()), std::vector<std::string>(best.begin() + 3, best.end()));
    EXPECT_EQ(answered(),
              (std::vector<std::string>{"state", "listing", "record", "recent", "first search", "second search"}));
    EXPECT_EQ(held_.begun(), 1);
    EXPECT_EQ(cache_.builds(), 1U);

    // The runner is held now: a search is answered in its turn.
    auto third = ask("third search", "search_text", search_args(kQuery, 1));
    auto read = ask("read after", "app_get_initial_state", "{}");
    ASSERT_TRUE(arrives(read));
    EXPECT_EQ(answered_ids(third.get()), std::vector<std::string>{best.front()});
    EXPECT_EQ(answered().at(6), "third search");
}

// A build that fails is the search's as before: a runner that does not load makes it fall back to
// the name match, and what the build throws is its error.
TEST_F(SearchRunnerBuildsTest, AFailedBuildIsTheSearchsFallbackOrError) {
    const testing::RankedVectors ranked = store_ranked(kProfile, embed_text(kQuery), 4);
    held_.gate.release();
    // The name match lists the most recently catalogued first: the worst ranked.
    const std::vector<std::string> name_match(ranked.ids_by_rank.rbegin(), ranked.ids_by_rank.rend());

    embedding_testing::write_text(std::filesystem::path(status_.models_dir) / kProfile / "text_encoder.onnx",
                                  "not a model");
    auto not_loaded = ask("not loaded", "search_text", search_args("photo", 10));
    ASSERT_TRUE(arrives(not_loaded));
    EXPECT_EQ(answered_ids(not_loaded.get()), name_match);
    EXPECT_EQ(held_.begun(), 1);

    model_runner::RunnerCache throwing(2, [](const auto&, const auto&, const auto&, const auto&) -> model_runner::BuiltRunner {
        throw std::runtime_error("cannot map the encoder");
    });
    RunnerBuilds builds(throwing);
    const CommandTable table(app_, managed_, &builds);
    std::promise<CommandAnswer> thrown;
    lane_.post([&] {
        table.invoke("search_text", search_args("photo", 10),
                     CallReply{[&](CommandAnswer answer) { thrown.set_value(std::move(answer)); }, lane_.poster()});
    });
    auto failed = thrown.get_future();
    ASSERT_TRUE(arrives(failed));
    const CommandAnswer answer = failed.get();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "failed to build the runner: cannot map the encoder");
}

// At exit the owner stops the builds: the request in flight is finished before `stop` returns,
// since its build cannot be cut short, and the requests not yet begun never build.
TEST_F(SearchRunnerBuildsTest, StoppingFinishesTheBuildInFlightAndDropsTheRest) {
    const model_runner::RunnerRequest request{model_catalog::model_profiles(), kProfile, "cpu", status_.models_dir};
    std::atomic<bool> in_flight_ready = false;
    std::atomic<bool> queued_ready = false;
    ASSERT_TRUE(builds_.request(request, [&](BuiltOrFailed built) {
        EXPECT_TRUE(built.has_value() && built->status.available);
        in_flight_ready = true;
    }));
    held_.wait_until_begun(1);
    ASSERT_TRUE(builds_.request(request, [&](BuiltOrFailed) { queued_ready = true; }));

    auto stopped = std::async(std::launch::async, [&] {
        const bool done = builds_.stop(std::nullopt);
        return std::pair(done, in_flight_ready.load());
    });
    held_.gate.release();
    const auto [done, finished_first] = stopped.get();
    EXPECT_TRUE(done);
    EXPECT_TRUE(finished_first) << "stop returned while the build in flight was still running";
    EXPECT_FALSE(queued_ready.load());
    EXPECT_FALSE(builds_.request(request, [](BuiltOrFailed) {}));
    EXPECT_EQ(held_.begun(), 1);
}

}  // namespace
}  // namespace quistal::commands
