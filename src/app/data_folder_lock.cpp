/*
 * Keeps a process-wide table of held locks, keyed by the resolved folder so that two spellings
 * share one entry. A request looks in the table first, then tries the lock file, and a refusal
 * tells a folder in use from a lock that cannot be taken.
 */
#include "app/data_folder_lock.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "platform/filelock/file_lock.h"

namespace quistal::app {

namespace fs = std::filesystem;

namespace {

std::string in_use_text(const fs::path& folder, const fs::path& lock_path) {
    std::string text = folder.string() + " is in use by another Quistal process";
    const std::string note = filelock::read_note(lock_path);
    // The note is quoted only if it is one to ten digits, since the holder writes it after taking
    // the lock and a failed write is ignored.
    const bool is_pid = !note.empty() && note.size() <= 10 &&
                        note.find_first_not_of("0123456789") == std::string::npos;
    if (is_pid) text += " (pid " + note + ")";
    return text;
}

}  // namespace

fs::path data_folder_key(const fs::path& app_data_dir) {
    std::error_code error;
    fs::path key = fs::weakly_canonical(app_data_dir, error);
    if (error) key = app_data_dir.lexically_normal();
    // A trailing slash leaves an empty last component: "/data/q/" becomes "/data/q", while the
    // root "/" stays as it is.
    if (!key.has_filename() && key.has_relative_path()) key = key.parent_path();
    return key;
}

std::expected<void, DataFolderRefusal> hold_data_folder(const fs::path& app_data_dir) {
    // Never destroyed: the locks must outlive every thread that writes into the folder.
    static auto* const table_mutex = new std::mutex();
    static auto* const held = new std::map<fs::path, filelock::FileLock>();

    const fs::path folder = data_folder_key(app_data_dir);
    // Held through the lookup, the attempt and the insertion, so that two threads asking for one
    // folder cannot both try its lock.
    const std::lock_guard guard(*table_mutex);
    if (held->contains(folder)) return {};

    const fs::path lock_path = folder / kDataFolderLockFileName;
    auto lock = filelock::FileLock::try_acquire(lock_path);
    if (!lock) {
        if (std::holds_alternative<filelock::FileLock::Busy>(lock.error())) {
            return std::unexpected(DataFolderRefusal{.in_use = true, .text = in_use_text(folder, lock_path)});
        }
        return std::unexpected(DataFolderRefusal{.in_use = false, .text = std::get<std::string>(lock.error())});
    }
    // Only for the message of a process that finds the folder held; the lock works without it.
    (void)lock->write_note(std::to_string(::getpid()));
    // The table takes ownership, so the lock does not end with this call.
    held->emplace(folder, std::move(*lock));
    return {};
}

}  // namespace quistal::app
