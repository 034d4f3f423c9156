// The assembly routine: builds the application on the web-view shell and hands the main thread
// to its event loop. It returns only to end the process: it never returns normally while the
// window is open, and a fatal start-up failure ends the process with exit code 101 and its
// message (app/fatal.h):
//   "unable to create thread with 8MiB stack: <reason>", the context line (context_thread.h),
//   "failed to run Quistal: <the shell's error>",
//   "Failed to setup app: <the window's error or the setup hook's message>".
// One process per data folder: a start on a data folder that another process holds opens no
// window. It asks that process, through the session bus, to bring its window to the front and
// then ends with exit code 0; when nobody there can (no session bus, or the holder is the
// headless driver) it stops with "Failed to setup app: failed to lock data folder: <folder> is
// in use by another Quistal process (pid N)".
// Main thread.
#pragma once

namespace quistal::app {

struct RunOptions {
    // Started for WebKit's automation (WebDriver): "--automation".
    bool automation = false;
};

// Reads the command line; unknown arguments are ignored.
[[nodiscard]] RunOptions parse_run_options(int argc, char** argv);

// Answers the process's exit code once the window has closed.
[[nodiscard]] int run(const RunOptions& options);

}  // namespace quistal::app
