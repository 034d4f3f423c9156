#include "app/run.h"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_paths.h"
#include "app/context_thread.h"
#include "app/embedded_ui.h"
#include "app/fatal.h"
#include "app/setup_hook.h"
#include "app/shell_app_handle.h"
#include "commands/command_table.h"
#include "commands/managed_objects.h"
#include "commands/run_threads.h"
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

}  // namespace

RunOptions parse_run_options(int argc, char** argv) {
    RunOptions options;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--automation") options.automation = true;
    }
    return options;
}

int run(const RunOptions& options) {
    commands::map_large_blocks_on_their_own();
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
    auto* table = new commands::CommandTable(*handle, *managed);

    shell->set_setup_hook([handle, managed]() -> std::expected<void, std::string> {
        // Its last step starts the library watcher for the life of the process.
        const auto resources = resolve_resource_dir();
        return run_setup_hook(*handle, *managed, resolve_app_data_dir(process_environment()),
                              resources ? std::optional(*resources) : std::nullopt);
    });
    shell->set_invoke_handler([table](std::string_view command, std::string_view args_json) {
        return table->invoke(command, args_json);
    });

    auto served = shell->run();
    // Nothing is saved at exit, but no run may still be inside the ONNX runtime or the vector
    // store while the process tears them down.
    commands::stop_runs_for_exit(commands::kExitStopTimeout);
    if (!served) fatal_stop(served.error());
    return 0;
}

}  // namespace quistal::app
