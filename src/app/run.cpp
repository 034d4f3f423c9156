#include "app/run.h"

#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_paths.h"
#include "app/context_thread.h"
#include "app/data_folder_lock.h"
#include "app/embedded_ui.h"
#include "app/fatal.h"
#include "app/setup_hook.h"
#include "app/shell_app_handle.h"
#include "catalog/initialize.h"
#include "catalog/listing_pages.h"
#include "commands/command_table.h"
#include "commands/managed_objects.h"
#include "domain/run_threads.h"
#include "platform/webshell/session_presence.h"
#include "platform/webshell/webshell.h"

namespace quistal::app {

namespace {

webshell::ShellSettings shell_settings(const AppContext& context, const RunOptions& options) {
    const WindowConfig& window = context.windows.front();
    webshell::ShellSettings settings;
    settings.application_id = context.package.identifier;
    settings.product_name = context.package.product_name;
    settings.version = context.package.version_text;
    settings.window = {window.title,     window.width,     window.height,
                       window.min_width, window.min_height, window.url,
                       context.window_icon_rgba, context.window_icon_size, context.window_icon_size};
    settings.files = context.files;
    settings.automation = options.automation;

    const EnvironmentLookup env = process_environment();
    const char* home = env("HOME");
    // An unresolvable data folder leaves only the home folder in scope; start-up then stops in
    // the setup hook with its own message.
    const auto data_dir = resolve_app_data_dir(env);
    settings.asset_scope = make_asset_scope(context.asset_scope, home != nullptr && home[0] == '/' ? home : "",
                                            data_dir ? *data_dir : std::filesystem::path());
    if (data_dir) settings.website_data_dir = website_data_dir(*data_dir);
    return settings;
}

// Holds the data folder for the life of the process and answers how other processes may find
// it; for a folder another process holds, brings that process's window to the front and answers
// the exit code, or stops the process with the refusal, so that no second window is ever opened
// on one catalogue. A folder that cannot be made or locked for another reason is left to the setup
// hook, which tries again and fails with its message.
std::optional<int> hold_data_folder_or_step_aside(std::optional<std::filesystem::path>& folder_key) {
    const auto data_dir = resolve_app_data_dir(process_environment());
    if (!data_dir || !db::prepare_data_folder(*data_dir)) return std::nullopt;
    auto held = hold_data_folder(*data_dir);
    if (held) {
        folder_key = data_folder_key(*data_dir);
        return std::nullopt;
    }
    if (!held.error().in_use) return std::nullopt;
    if (webshell::ask_running_instance_to_present(std::string(kIdentifier), data_folder_key(*data_dir).string())) {
        std::fputs("Quistal is already running on this data folder: its window was brought to the front\n", stderr);
        return 0;
    }
    fatal_stop("Failed to setup app: failed to lock data folder: " + held.error().text);
}

}  // namespace

RunOptions parse_run_options(int argc, char** argv) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") options.automation = true;
    }
    return options;
}

int run(const RunOptions& options) {
    indexing::use_one_allocator_arena();
    std::optional<std::filesystem::path> folder_key;
    if (const auto stepped_aside = hold_data_folder_or_step_aside(folder_key)) return *stepped_aside;

    // The shared objects live as long as the process: run threads borrow them and are never
    // joined.
    auto* managed = new commands::ManagedObjects();
    managed->manage_app_state();
    managed->manage(indexing::IndexingControl());
    managed->manage(indexing::EmbeddingControl());

    const AppContext context = build_context_on_thread(embedded_ui_files(), window_icon_rgba());
    auto built = webshell::Shell::create(shell_settings(context, options));
    if (!built) fatal_stop("failed to run Quistal: " + built.error());
    webshell::Shell* shell = built->release();
    auto* handle = new ShellAppHandle(*shell);
    // A search's runner is built off the command thread, so that the window's other calls are
    // answered meanwhile.
    auto* builds = new commands::RunnerBuilds();
    auto* table = new commands::CommandTable(*handle, *managed, builds);

    shell->set_setup_hook([handle, managed]() -> std::expected<void, std::string> {
        // Its last step starts the library watcher for the life of the process.
        const auto resources = resolve_resource_dir();
        return run_setup_hook(*handle, *managed, resolve_app_data_dir(process_environment()),
                              resources ? std::optional(*resources) : std::nullopt);
    });
    shell->set_invoke_handler(
        [table](std::string_view command, std::string_view args_json, const webshell::CallReply& reply) {
            table->invoke(command, args_json, commands::CallReply{reply.answer, reply.later});
        });

    // A later start on the same data folder brings this window to the front instead of opening
    // its own.
    std::unique_ptr<webshell::SessionPresence> presence;
    if (folder_key) {
        presence = webshell::register_presence(std::string(kIdentifier), folder_key->string(),
                                               [shell] { shell->present(); });
    }

    auto served = shell->run();
    // The window is gone: a later start must not wait for it to be presented.
    presence.reset();
    // Nothing is saved at exit, but no command or run may still be inside the ONNX runtime or
    // the vector store while the process tears them down. The command in flight ends first (its
    // waits are one write turn or one shard write long), so that no run it starts escapes the stop;
    // then a search's runner build in flight, which nobody waits for any more, while those not
    // begun are dropped.
    (void)shell->finish_commands(indexing::kExitStopTimeout);
    (void)builds->stop(indexing::kExitStopTimeout);
    indexing::stop_runs_for_exit(indexing::kExitStopTimeout);
    // Then the listing's kept connection closes, so that the last connection on the catalogue to
    // close (this one, unless a paused scan or a thumbnail pass still holds its own) moves the log
    // into the catalogue file and removes it.
    db::close_kept_listing_connection();
    if (!served) fatal_stop(served.error());
    return 0;
}

}  // namespace quistal::app
