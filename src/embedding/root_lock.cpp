#include "embedding/root_lock.h"

#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "embedding/os_error.h"

namespace quistal::vector_store {

namespace {

// "a/b/.." normalises to "a/"; the key must not depend on such a trailing separator.
std::filesystem::path without_trailing_separator(std::filesystem::path path) {
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

std::filesystem::path lock_key(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(root, error);
    if (error) {
        resolved = std::filesystem::absolute(root, error);
        resolved = (error ? root : resolved).lexically_normal();
    }
    return without_trailing_separator(std::move(resolved));
}

}  // namespace

std::shared_ptr<std::mutex> root_writer_lock(const std::filesystem::path& root) {
    // Never destroyed: a run still writing shards while the process exits must find them.
    static std::mutex* const registry_mutex = new std::mutex();
    static auto* const registry = new std::map<std::filesystem::path, std::weak_ptr<std::mutex>>();

    const std::filesystem::path key = lock_key(root);
    const std::lock_guard guard(*registry_mutex);
    // Drop the entries of roots no store uses any more, so tests with many temporary roots do
    // not grow the table for ever.
    std::erase_if(*registry, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = (*registry)[key];
    std::shared_ptr<std::mutex> lock = slot.lock();
    if (!lock) {
        lock = std::make_shared<std::mutex>();
        slot = lock;
    }
    return lock;
}

std::expected<filelock::FileLock, std::string> lock_root_across_processes(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) {
        return std::unexpected("failed to create folder " + root.string() + ": " + model_assets::os_error_text(error));
    }
    return filelock::FileLock::acquire(root / kWritersLockFileName);
}

}  // namespace quistal::vector_store
