// One process per data folder. The first process to start on a data folder holds an advisory
// lock on its "quistal.lock" file for the rest of its life (the lock file notes its process id);
// any other process that asks for the same folder is refused until that process has ended,
// however it ends. The catalogue, the thumbnails and the vector shards are therefore never
// changed by two processes that each believe they own them.
//
// Holding is idempotent within a process: the application takes the lock before it opens its
// window (so that a second start can step aside without one), and start-up's setup hook asks
// again before it touches the catalogue, which the headless driver relies on.
//
// Threads: any; the held locks live in a process-wide table that is never destroyed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quistal::app {

inline constexpr const char* kDataFolderLockFileName = "quistal.lock";

struct DataFolderRefusal {
    // Another process holds the folder (rather than the lock being impossible to take).
    bool in_use = false;
    // "<folder> is in use by another Quistal process (pid N)", or why the lock cannot be taken.
    std::string text;
};

// Holds the lock of the data folder, which must exist, for the life of the process.
[[nodiscard]] std::expected<void, DataFolderRefusal> hold_data_folder(const std::filesystem::path& app_data_dir);

// The folder as every process spells it (links and ".." resolved as far as it exists), so that
// two spellings of one folder are known to be the same.
[[nodiscard]] std::filesystem::path data_folder_key(const std::filesystem::path& app_data_dir);

}  // namespace quistal::app
