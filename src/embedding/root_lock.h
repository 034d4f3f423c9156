// The writer lock of one vector store folder.
//
// Every store made for the same root folder in this process gets the same mutex, so that the
// embedding thread's upserts and the main thread's removals never interleave their
// load-modify-write of a shard and lose each other's records. Searches do not take it: shard
// files are replaced by rename, so a reader always sees a whole file.
// Any thread may call `root_writer_lock`; the mutex lives as long as some store holds it.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

namespace quistal::vector_store {

// The mutex shared by every holder of the same root folder. Roots that name the same folder
// through different spellings (relative, with "..", through a symbolic link) share it too,
// as far as the folders that already exist let the spelling be resolved.
[[nodiscard]] std::shared_ptr<std::mutex> root_writer_lock(const std::filesystem::path& root);

}  // namespace quistal::vector_store
