// The web-view shell: one window showing the page from the executable's own files, the two
// schemes that feed it, and the bridge between the page and the native side.
//
// - The page's scheme `kAppScheme` ("quistal://localhost/...") serves the embedded file table
//   with its fallbacks (embedded_files.h); the `asset` scheme serves local files within the
//   scope (asset_scope.h), with byte ranges; its file work runs off the main thread
//   (asset_requests_gtk.h). Card renderings run on the shell's own rendering threads, which it
//   ends with itself; those asked by a page that has since reloaded or closed are not made.
// - The bridge script (bridge_script.h) is injected only into pages of the page's own origin,
//   and every message is checked against that origin: a page of any other origin can neither
//   invoke nor navigate the window there (such navigations and new windows are refused).
// - Commands: the invoke handler runs on the shell's command thread, never on the main thread, so
//   a command that waits (for the catalogue's write turn, a vector shard's lock or rewrite) never
//   holds up the window. Calls run one at a time in the order the page made them, and their
//   answers (a JSON text or an error text) reach the page in that order, from the main loop. A
//   call that must wait for work done elsewhere (a search whose runner is being built) may
//   instead go on in a job it queues on the command thread when that work is done; it is then
//   answered after the calls asked meanwhile. Events that a body emits on the command thread
//   reach the page just after its answer. Until the setup hook has returned no call reaches the
//   handler.
// - Events: `emit` may be called from any thread; the event is queued to the main loop and
//   delivered there to the page's listeners of that channel. Events for a page that is not
//   there (yet, or any more) are dropped.
// - Native dialogs (folder and file pickers without folder creation, confirm, message), file
//   drag-and-drop with real local paths, the clipboard.
// - Automation: with `automation` set, WebKit's automation is allowed and a WebDriver session
//   drives this window's view.
//
// Threads: create, run, close, finish_commands and the setup hook belong to the main thread; the
// invoke handler to the command thread; `emit` to any.
// Ownership: the shell owns the window and everything GTK; it lives until `run` returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/webshell/asset_scope.h"
#include "platform/webshell/embedded_files.h"

namespace quistal::webshell {

inline constexpr std::string_view kAppScheme = "quistal";
inline constexpr std::string_view kAppOrigin = "quistal://localhost";

struct WindowSettings {
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    // The page's first address, relative to the origin ("index.html").
    std::string start_path;
    // Raw RGBA pixels, `icon_width` * `icon_height` * 4 bytes; empty for none.
    std::span<const std::uint8_t> icon_rgba;
    int icon_width = 0;
    int icon_height = 0;
};

struct ShellSettings {
    std::string application_id;  // reverse-domain, for the desktop session
    WindowSettings window;
    EmbeddedFileTable files;
    AssetScope asset_scope;
    // Where the web view keeps the page's local storage; empty keeps nothing across starts.
    std::filesystem::path website_data_dir;
    bool automation = false;
    std::string product_name;
    std::string version;
};

// A command's answer: its JSON text, or its error text.
using CommandAnswer = std::expected<std::string, std::string>;

// How the invoke handler answers one call.
struct CallReply {
    // Gives the call's answer; the first one given counts. On the command thread: in the handler,
    // or in a job of the call queued through `later`. The events the call's jobs emitted before it
    // follow it to the page.
    std::function<void(CommandAnswer)> answer;
    // Queues a job of the call on the command thread, after the jobs queued before it. Any thread.
    // False, and the job dropped, once the commands are finished (the window has closed).
    std::function<bool(std::function<void()>)> later;
};

// Called on the command thread, one call at a time.
using InvokeHandler = std::function<void(std::string_view command, std::string_view args_json, const CallReply& reply)>;
// Runs once, on the main thread, after the window exists and before any call is answered.
using SetupHook = std::function<std::expected<void, std::string>()>;

class Shell {
public:
    // Initialises GTK (an error when there is no display) and prepares the web context;
    // nothing is shown before `run`.
    [[nodiscard]] static std::expected<std::unique_ptr<Shell>, std::string> create(ShellSettings settings);

    virtual ~Shell() = default;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    virtual void set_invoke_handler(InvokeHandler handler) = 0;
    virtual void set_setup_hook(SetupHook hook) = 0;

    // Opens the window on the start page, runs the setup hook, then serves until the window is
    // closed. A window that cannot be made or a failing hook answers the error text (the window
    // is gone then); otherwise answers success when the window has closed.
    [[nodiscard]] virtual std::expected<void, std::string> run() = 0;

    // After `run` has returned: drops the calls not yet begun and waits up to `timeout` for the
    // one in flight to end; answers whether none is left running. No call runs afterwards, and
    // the page's calls that did not run are never answered (the window is gone). Main thread.
    [[nodiscard]] virtual bool finish_commands(std::chrono::milliseconds timeout) = 0;

    // Closes the window, which ends `run`. Main thread.
    virtual void close() = 0;

    // Brings the window to the front, when it is open. Main thread.
    virtual void present() = 0;

    // Queues `payload_json` for the page's listeners of `channel`. Any thread; never blocks on
    // the page.
    virtual void emit(std::string_view channel, std::string payload_json) noexcept = 0;

protected:
    Shell() = default;
};

}  // namespace quistal::webshell
