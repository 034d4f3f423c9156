// The writer lock of one vector store folder.
//
// Every store made for the same root folder in this process gets the same mutex, so that the
// embedding thread's upserts and the command thread's removals never interleave their
// load-modify-write of a shard and lose each other's records. Inside it a writer also holds the
// advisory lock of the root's "writers.lock" file, which writers of other processes (another
// instance, a tool on the same folder) respect in the same way. Searches take neither: shard
// files are replaced by rename, so a reader always sees a whole file.
// Any thread may call these; the mutex lives as long as some store holds it.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "platform/filelock/file_lock.h"

namespace quistal::vector_store {

// The mutex shared by every holder of the same root folder. Roots that name the same folder
// through different spellings (relative, with "..", through a symbolic link) share it too,
// as far as the folders that already exist let the spelling be resolved.
[[nodiscard]] std::shared_ptr<std::mutex> root_writer_lock(const std::filesystem::path& root);

inline constexpr const char* kWritersLockFileName = "writers.lock";

// Waits for the writers of other processes to finish with `root`, then holds their lock until the
// answer is dropped; creates the root when missing. Take it while holding `root_writer_lock`, so
// that this process's threads queue on the mutex and only one of them at a time waits for the file.
[[nodiscard]] std::expected<filelock::FileLock, std::string> lock_root_across_processes(
    const std::filesystem::path& root);

}  // namespace quistal::vector_store
