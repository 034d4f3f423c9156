// Start-up's preparation of the core, without any window: the data folder and the catalogue,
// model files from the application's resources, recovery of work a previous process left
// unfinished, the stored selection and the libraries loaded into the application state, an
// embedding run when images wait and the model runtime is ready, and last the library watcher,
// whose thread lives as long as the process.
//
// The shell runs it once its window exists; the headless driver runs it before its first
// command. Steps 1 to 5 (data folder and its lock, catalogue, model files, recovery of scan jobs
// and of embedding jobs) make it fail with their message after a fixed prefix, and nothing after
// a failing step runs; the catalogue's paths are put under management only once those
// succeeded. A data folder that another process holds fails with "failed to lock data folder:
// <folder> is in use by another Quistal process (pid N)" before the catalogue is touched.
// Later failures (stored settings, libraries, summary) are dropped and the defaults stay.
//
// Threads: the main thread, before the first command is answered. It takes the application
// state's lock only for single steps. `app` and `managed` must outlive every thread it starts:
// with the library watcher, that is the life of the process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/managed_objects.h"
#include "domain/app_handle.h"

namespace quistal::app {

// Whether start-up ends by starting the library watcher. The application always starts it; a
// driver whose output must hold only what its own script causes may leave it out.
enum class LibraryWatching { Start, Skip };

// `app_data_dir` is the data folder as the caller resolved it, or why it could not be;
// `resource_dir` the application's resource folder, absent when it has none (then no model
// files are installed). The application state and both run gates must already be under
// management.
[[nodiscard]] std::expected<void, std::string> run_setup_hook(
    AppHandle& app, commands::ManagedObjects& managed,
    const std::expected<std::filesystem::path, std::string>& app_data_dir,
    const std::optional<std::filesystem::path>& resource_dir,
    LibraryWatching library_watching = LibraryWatching::Start);

}  // namespace quistal::app
