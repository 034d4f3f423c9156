// Start-up's preparation of the core, without any window: the data folder and the catalogue,
// model files from the application's resources, recovery of work a previous process left
// unfinished, the stored selection and the libraries loaded into the application state, and an
// embedding run when images wait and the model runtime is ready.
//
// The shell runs it once its window exists; the headless driver runs it before its first
// command. Steps 1 to 5 (data folder, catalogue, model files, recovery of scan jobs and of
// embedding jobs) make it fail with their message after a fixed prefix, and nothing after a
// failing step runs; the catalogue's paths are put under management only once those succeeded.
// Later failures (stored settings, libraries, summary) are dropped and the defaults stay.
//
// Threads: the main thread, before the first command is answered. It takes the application
// state's lock only for single steps. `app` and `managed` must outlive the run it may start.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "commands/managed_objects.h"
#include "domain/app_handle.h"

namespace quistal::app {

// `app_data_dir` is the data folder as the caller resolved it, or why it could not be;
// `resource_dir` the application's resource folder, absent when it has none (then no model
// files are installed). The application state and both run gates must already be under
// management.
[[nodiscard]] std::expected<void, std::string> run_setup_hook(
    AppHandle& app, commands::ManagedObjects& managed,
    const std::expected<std::filesystem::path, std::string>& app_data_dir,
    const std::optional<std::filesystem::path>& resource_dir);

}  // namespace quistal::app
