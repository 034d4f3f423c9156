// The shell in a real window for the bridge tests: a test page (its script given) drives the
// bridge as the application's page does and reports what it saw through the "report" command.
//
// Commands run on the shell's command thread, so whatever must touch GTK (the clipboard, closing
// the window) is sent to the main loop with `on_main`.
#pragma once

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../support/temp_dir.h"
#include "brotli_table.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"
#include "platform/webshell/webshell.h"

namespace quistal::webshell::testing {

inline std::string json_text(const std::string& text) {
    std::string out;
    json::append_string(out, text);
    return out;
}

// Runs `work` on the main loop (the shell's main thread), later.
inline void on_main(std::function<void()> work) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Answers the commands a test page adds to those of ShellRun; none for a command it does not know.
// Called on the command thread.
using ExtraCommands = std::function<std::optional<CommandAnswer>(std::string_view command, std::string_view args)>;
// Handles a command through its reply, now or later; false for a command it does not know.
// Called on the command thread, before the other commands are looked at.
using ReplyingCommands = std::function<bool(std::string_view command, std::string_view args, const CallReply& reply)>;

class ShellRun {
public:
    // The page runs `script`; the asset scope is the temporary folder's "home".
    ShellRun(const test_support::TempDir& temp, const std::string& script, ExtraCommands extra = {})
        : extra_(std::move(extra)) {
        files_ = std::make_unique<BrotliTable>(std::map<std::string, std::string>{
            {"/index.html", "<!doctype html><title>test-page</title><script src=\"/test.js\"></script>"},
            {"/test.js", script},
        });
        ShellSettings settings;
        settings.application_id = "app.quistal.test";
        settings.product_name = "Quistal";
        settings.window = {"Quistal", 800, 600, 400, 300, "index.html", {}, 0, 0};
        settings.files = files_->table();
        settings.asset_scope = AssetScope::create({temp.path() / "home"}, {});
        auto shell = Shell::create(std::move(settings));
        if (!shell) throw std::runtime_error(shell.error());
        shell_ = std::move(*shell);
    }

    Shell& shell() { return *shell_; }
    // Destroys the shell, as the end of a test would.
    void destroy_shell() { shell_.reset(); }

    // Runs the window until the page reports or 30 s pass.
    std::string run_until_report() {
        shell_->set_invoke_handler([this](std::string_view command, std::string_view args, const CallReply& reply) {
            if (replying_ && replying_(command, args, reply)) {
                const std::lock_guard lock(mutex_);
                calls_.emplace_back(command);
                return;
            }
            reply.answer(answer(command, args));
        });
        guint watchdog = g_timeout_add_seconds(30, [](gpointer self) {
            static_cast<ShellRun*>(self)->shell_->close();
            return G_SOURCE_REMOVE;
        }, this);
        auto served = shell_->run();
        g_source_remove(watchdog);
        EXPECT_TRUE(served.has_value());
        return report_;
    }

    // Commands that answer through their reply; set before running.
    void set_replying_commands(ReplyingCommands replying) { replying_ = std::move(replying); }

    // The commands run so far, in order.
    std::vector<std::string> calls() {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    bool setup_ran = false;
    std::string clipboard_;

private:
    CommandAnswer answer(std::string_view command, std::string_view args) {
        {
            const std::lock_guard lock(mutex_);
            calls_.emplace_back(command);
        }
        EXPECT_TRUE(setup_ran) << "a call was answered before the setup hook ran";
        if (extra_) {
            if (auto answered = extra_(command, args)) return *answered;
        }
        if (command == "echo") return std::string(args);
        if (command == "fail") return std::unexpected(std::string("it failed \"badly\""));
        if (command == "emit_from_threads") {
            auto doc = json::Document::parse(args);
            const std::string channel(doc->root().find("channel")->as_string());
            const auto threads = doc->root().find("threads")->as_int();
            const auto each = doc->root().find("each")->as_int();
            std::vector<std::thread> senders;
            for (int t = 0; t < threads; ++t) {
                senders.emplace_back([this, channel, t, each] {
                    for (int i = 0; i < each; ++i) {
                        shell_->emit(channel, R"({"thread":)" + std::to_string(t) + R"(,"i":)" + std::to_string(i) + "}");
                    }
                });
            }
            for (std::thread& sender : senders) sender.join();
            return std::string("null");
        }
        if (command == "report") {
            report_ = std::string(args);
            on_main([this] {
                g_autofree gchar* clip = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
                clipboard_ = clip == nullptr ? "" : clip;
                shell_->close();
            });
            return std::string("null");
        }
        return std::unexpected("Command " + std::string(command) + " not found");
    }

    ExtraCommands extra_;
    ReplyingCommands replying_;
    std::unique_ptr<BrotliTable> files_;
    std::unique_ptr<Shell> shell_;
    std::string report_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

inline std::string member(const json::Value& report, std::string_view key) {
    const auto value = report.find(key);
    if (!value) return "(absent)";
    // Small values only: strings as they are, everything else by its description.
    return value->is_string() ? std::string(value->as_string()) : json::describe(*value);
}

// Runs the page once the setup hook has passed; the page's report, none when it never reported.
inline std::optional<json::Document> report_of(ShellRun& run) {
    run.shell().set_setup_hook([&run]() -> std::expected<void, std::string> {
        run.setup_ran = true;
        return {};
    });
    auto document = json::Document::parse(run.run_until_report());
    if (!document) return std::nullopt;
    return std::move(*document);
}

}  // namespace quistal::webshell::testing
