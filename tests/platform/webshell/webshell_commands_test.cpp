// The page's commands run off the window's main thread: a command that waits leaves the window
// answering, the answers still come back in the order the page asked, and a window that closes
// or a page that goes away while a command runs is safe. The shell runs in a real window (under
// Xvfb); the command lane itself is tested on its own.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../support/temp_dir.h"
#include "../../support/thread_gate.h"
#include "platform/json/json_reader.h"
#include "platform/webshell/command_lane.h"
#include "platform/webshell/webshell.h"
#include "shell_run.h"

namespace quistal::webshell {
namespace {

using namespace std::chrono_literals;
using testing::json_text;
using testing::member;
using testing::on_main;
using testing::report_of;
using testing::ShellRun;

// Waits up to `patience` for `done`; answers whether it came.
template <typename Check>
bool wait_for(Check done, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Calls `tick` on the main loop every 10 ms until it answers false or the ticker goes.
class MainLoopTicker {
public:
    explicit MainLoopTicker(std::function<bool()> tick) : tick_(std::move(tick)) {
        id_ = g_timeout_add_full(
            G_PRIORITY_DEFAULT, 10,
            [](gpointer data) -> gboolean {
                return static_cast<MainLoopTicker*>(data)->tick_() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            this, [](gpointer data) { static_cast<MainLoopTicker*>(data)->id_ = 0; });
    }
    ~MainLoopTicker() {
        if (id_ != 0) g_source_remove(id_);
    }
    MainLoopTicker(const MainLoopTicker&) = delete;
    MainLoopTicker& operator=(const MainLoopTicker&) = delete;

private:
    std::function<bool()> tick_;
    guint id_ = 0;
};

// Lets the main loop dispatch what is queued for it (answers of commands that ended late).
void drain_main_loop() {
    for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
}

// A command that waits (here until the page's next bridge call has been served by the main
// loop; in the application for the catalogue's write turn or a vector shard) must not keep the
// window from answering the page meanwhile. When the body ran on the main thread, the clipboard
// call could not be served until the body gave up.
TEST(WebShellCommands, AWaitingCommandLeavesTheMainLoopServingThePage) {
    test_support::TempDir temp;
    const std::string marker = "written while a command waits";
    const std::string script = R"JS(
const r = {};
(async () => {
  try {
    const waiting = quistal.invoke('wait_for_clipboard');
    await quistal.clipboard.writeText()JS" + json_text(marker) + R"JS();
    r.command = await waiting;
  } catch (e) {
    r.unexpected = String(e);
  }
  await quistal.invoke('report', r);
})();
)JS";
    std::atomic<bool> clipboard_written = false;
    ShellRun run(temp, script, [&](std::string_view command, std::string_view) -> std::optional<CommandAnswer> {
        if (command != "wait_for_clipboard") return std::nullopt;
        const bool served = wait_for([&] { return clipboard_written.load(); }, 10s);
        return std::string(served ? R"("the page was served")" : R"("the main loop was held")");
    });
    // Looks at the clipboard from the main loop: it sees the page's text only when the main loop
    // is free to serve the page's call and to run this check.
    const MainLoopTicker watcher([&] {
        g_autofree gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        if (text != nullptr && marker == text) clipboard_written = true;
        return true;
    });
    auto document = report_of(run);
    ASSERT_TRUE(document.has_value()) << "the page never reported";
    const json::Value report = document->root();
    EXPECT_EQ(member(report, "unexpected"), "(absent)");
    // Which of the two answers reaches the page first is not fixed: the clipboard's reply and
    // the command's answer travel separately.
    EXPECT_EQ(member(report, "command"), "the page was served");
}

// The page fires writes and reads without waiting for their answers: each answer arrives in the
// order asked, each read sees the writes asked before it however long they took, failures and
// unknown names keep their place, and the events a body emits follow its own answer.
TEST(WebShellCommands, AnswersArriveInTheOrderAskedAndReadsSeeEarlierWrites) {
    test_support::TempDir temp;
    const std::string script = R"JS(
const r = {};
const until = async (check) => {
  for (let i = 0; i < 400 && !check(); i++) await new Promise((go) => setTimeout(go, 25));
};
(async () => {
  try {
    const seen = [];
    await quistal.listen('test://written', (e) => seen.push('event ' + e.payload));
    const asks = [
      ['write', { value: 1, slow: true }], ['read', {}], ['write', { value: 2, slow: true }], ['fail', {}],
      ['read', {}], ['no_such_command', {}], ['write', { value: 3, slow: false }], ['read', {}],
    ];
    await Promise.all(asks.map(([command, args], i) => quistal.invoke(command, args).then(
      (value) => seen.push(i + ' ' + JSON.stringify(value)),
      (error) => seen.push(i + ' rejected ' + error))));
    await until(() => seen.filter((x) => x.startsWith('event')).length === 3);
    r.seen = seen.join(' | ');
  } catch (e) {
    r.unexpected = String(e);
  }
  await quistal.invoke('report', r);
})();
)JS";
    std::mutex mutex;
    std::int64_t stored = 0;
    Shell* shell = nullptr;
    ShellRun run(temp, script, [&](std::string_view command, std::string_view args) -> std::optional<CommandAnswer> {
        if (command == "write") {
            auto doc = json::Document::parse(args);
            const std::int64_t value = doc->root().find("value")->as_int();
            // A slow write, as one waiting for the catalogue's write turn.
            if (doc->root().find("slow")->as_bool()) std::this_thread::sleep_for(150ms);
            {
                const std::lock_guard lock(mutex);
                stored = value;
            }
            shell->emit("test://written", std::to_string(value));
            return std::string("null");
        }
        if (command == "read") {
            const std::lock_guard lock(mutex);
            return std::to_string(stored);
        }
        return std::nullopt;
    });
    shell = &run.shell();
    auto document = report_of(run);
    ASSERT_TRUE(document.has_value()) << "the page never reported";
    const json::Value report = document->root();
    EXPECT_EQ(member(report, "unexpected"), "(absent)");
    EXPECT_EQ(member(report, "seen"),
              "0 null | event 1 | 1 1 | 2 null | event 2 | 3 rejected it failed \"badly\" | 4 2 | "
              "5 rejected Command no_such_command not found | 6 null | event 3 | 7 3");
}

// A call that waits for work done elsewhere (a search whose runner is being built) goes on in a
// later job of its own: the calls asked after it are answered meanwhile, and the events its jobs
// emitted, before it waited and after, follow its own answer.
TEST(WebShellCommands, ACallThatGoesOnLaterLetsTheCallsAfterItAnswerFirst) {
    test_support::TempDir temp;
    const std::string script = R"JS(
const r = {};
const until = async (check) => {
  for (let i = 0; i < 400 && !check(); i++) await new Promise((go) => setTimeout(go, 25));
};
(async () => {
  try {
    const seen = [];
    await quistal.listen('test://waited', (e) => seen.push('event ' + e.payload));
    const asks = [['wait_elsewhere', {}], ['echo', { n: 1 }], ['echo', { n: 2 }]];
    await Promise.all(asks.map(([command, args], i) => quistal.invoke(command, args).then(
      (value) => seen.push(i + ' ' + JSON.stringify(value)),
      (error) => seen.push(i + ' rejected ' + error))));
    await until(() => seen.filter((x) => x.startsWith('event')).length === 2);
    r.seen = seen.join(' | ');
  } catch (e) {
    r.unexpected = String(e);
  }
  await quistal.invoke('report', r);
})();
)JS";
    ShellRun run(temp, script);
    Shell* shell = &run.shell();
    std::thread elsewhere;
    std::atomic<bool> queued = false;
    run.set_replying_commands([&](std::string_view command, std::string_view, const CallReply& reply) {
        if (command != "wait_elsewhere") return false;
        shell->emit("test://waited", R"("before")");
        // The work elsewhere ends once the two calls asked after this one have run.
        elsewhere = std::thread([&run, &queued, shell, reply] {
            const bool waited = wait_for([&] { return run.calls().size() >= 3; }, 10s);
            queued = reply.later([shell, reply, waited] {
                shell->emit("test://waited", R"("after")");
                reply.answer(std::string(waited ? R"("answered later")" : R"("the later calls never ran")"));
            });
        });
        return true;
    });
    auto document = report_of(run);
    elsewhere.join();
    ASSERT_TRUE(document.has_value()) << "the page never reported";
    EXPECT_TRUE(queued.load());
    const json::Value report = document->root();
    EXPECT_EQ(member(report, "unexpected"), "(absent)");
    EXPECT_EQ(member(report, "seen"),
              R"(1 {"n":1} | 2 {"n":2} | 0 "answered later" | event before | event after)");
}

// The window closes while a command runs and another waits behind it: the waiting one never
// runs, the running one ends, and its late answer finds neither a freed shell nor a freed reply,
// whether the commands are finished before the shell goes or the shell goes first.
TEST(WebShellCommands, AWindowClosedWhileACommandRunsEndsSafely) {
    for (const bool finish_first : {true, false}) {
        SCOPED_TRACE(finish_first ? "commands finished, then the shell destroyed" : "the shell destroyed at once");
        test_support::TempDir temp;
        const std::string script = R"JS(
quistal.invoke('hold');
quistal.invoke('after_hold');
)JS";
        test_support::ThreadGate gate;
        gate.hold();
        std::atomic<bool> holding = false;
        std::atomic<bool> hold_ended = false;
        Shell* shell = nullptr;
        ShellRun run(temp, script, [&](std::string_view command, std::string_view) -> std::optional<CommandAnswer> {
            if (command != "hold") return std::nullopt;
            holding = true;
            gate.pass();
            shell->emit("test://late", "1");
            hold_ended = true;
            return std::string("null");
        });
        shell = &run.shell();
        run.shell().set_setup_hook([&run]() -> std::expected<void, std::string> {
            run.setup_ran = true;
            return {};
        });
        // Closes the window once the command is inside its body.
        const MainLoopTicker closer([&] {
            if (!holding) return true;
            run.shell().close();
            return false;
        });
        run.run_until_report();
        ASSERT_TRUE(holding.load());
        EXPECT_FALSE(hold_ended.load());
        std::thread releaser([&gate] {
            std::this_thread::sleep_for(200ms);
            gate.release();
        });
        if (finish_first) {
            EXPECT_TRUE(run.shell().finish_commands(10s));
            EXPECT_TRUE(hold_ended.load());
            drain_main_loop();
        }
        run.destroy_shell();
        releaser.join();
        EXPECT_TRUE(hold_ended.load());
        drain_main_loop();
        EXPECT_EQ(run.calls(), std::vector<std::string>{"hold"});
    }
}

// A page that goes away (a reload) while its command runs: the late answer goes to a reply that
// is still held, and the new page's commands are answered as usual.
TEST(WebShellCommands, APageReloadedWhileItsCommandRunsIsServedAfterwards) {
    test_support::TempDir temp;
    const std::string script = R"JS(
if (location.search !== '?again') {
  quistal.invoke('slow');
  location.replace('/index.html?again');
} else {
  (async () => {
    const r = {};
    try {
      r.echo = JSON.stringify(await quistal.invoke('echo', { n: 1 }));
    } catch (e) {
      r.unexpected = String(e);
    }
    await quistal.invoke('report', r);
  })();
}
)JS";
    ShellRun run(temp, script, [](std::string_view command, std::string_view) -> std::optional<CommandAnswer> {
        if (command != "slow") return std::nullopt;
        // Long enough for the page to have gone when the answer comes.
        std::this_thread::sleep_for(500ms);
        return std::string("null");
    });
    auto document = report_of(run);
    ASSERT_TRUE(document.has_value()) << "the page never reported";
    const json::Value report = document->root();
    EXPECT_EQ(member(report, "unexpected"), "(absent)");
    EXPECT_EQ(member(report, "echo"), R"({"n":1})");
    EXPECT_EQ(run.calls(), (std::vector<std::string>{"slow", "echo", "report"}));
}

TEST(CommandLane, RunsJobsOneAtATimeInOrderOffTheCallersThread) {
    CommandLane lane("test-lane");
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> running = 0;
    std::atomic<int> most_at_once = 0;
    std::atomic<bool> on_caller = false;
    const auto caller = std::this_thread::get_id();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(lane.post([&, i] {
            const int now = ++running;
            most_at_once = std::max(most_at_once.load(), now);
            if (std::this_thread::get_id() == caller) on_caller = true;
            std::this_thread::sleep_for(1ms);
            {
                const std::lock_guard lock(mutex);
                order.push_back(i);
            }
            --running;
        }));
    }
    ASSERT_TRUE(wait_for([&] {
        const std::lock_guard lock(mutex);
        return order.size() == 20;
    }, 10s));
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(most_at_once.load(), 1);
    EXPECT_FALSE(on_caller.load());
}

TEST(CommandLane, StopDropsQueuedJobsLetsTheRunningOneFinishAndRefusesLaterOnes) {
    CommandLane lane("test-lane");
    test_support::ThreadGate gate;
    gate.hold();
    std::atomic<bool> started = false;
    std::atomic<bool> first_done = false;
    std::atomic<bool> second_ran = false;
    ASSERT_TRUE(lane.post([&] {
        started = true;
        gate.pass();
        first_done = true;
    }));
    ASSERT_TRUE(lane.post([&] { second_ran = true; }));
    ASSERT_TRUE(wait_for([&] { return started.load(); }, 10s));
    std::thread releaser([&gate] {
        std::this_thread::sleep_for(100ms);
        gate.release();
    });
    EXPECT_TRUE(lane.stop(10s));
    releaser.join();
    EXPECT_TRUE(first_done.load());
    EXPECT_FALSE(second_ran.load());
    EXPECT_FALSE(lane.post([&] { second_ran = true; }));
    EXPECT_FALSE(second_ran.load());
}

// A stop that gives up on a job leaves it running on its own: the lane can go, and the job's end
// touches nothing of it.
TEST(CommandLane, AStopThatGivesUpLeavesTheJobRunningWithoutTheLane) {
    test_support::ThreadGate gate;
    gate.hold();
    std::atomic<bool> started = false;
    std::atomic<bool> done = false;
    {
        CommandLane lane("test-lane");
        ASSERT_TRUE(lane.post([&] {
            started = true;
            gate.pass();
            done = true;
        }));
        ASSERT_TRUE(wait_for([&] { return started.load(); }, 10s));
        EXPECT_FALSE(lane.stop(50ms));
    }
    EXPECT_FALSE(done.load());
    gate.release();
    EXPECT_TRUE(wait_for([&] { return done.load(); }, 10s));
}

}  // namespace
}  // namespace quistal::webshell
