#include "ingest/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "catalog/ids.h"
#include "catalog/rescan.h"
#include "catalog/sqlite.h"
#include "catalog/summary.h"
#include "ingest/image_files.h"
#include "ingest/scan_writes.h"

namespace quistal::scanner {
namespace {

using detail::LibraryWriter;
using detail::TakenFile;
using detail::WriteBatch;

// Beyond the 250-file cadence, a batch is committed once it has been open this long (checked at
// every directory entry), so that a slow file system (a network share, a cold disk) or a busy
// machine cannot keep other writers waiting: a command's write (a search recorded, a setting)
// waits for the rest of one such turn at most, about as long as the window can wait unnoticed.
// On an idle machine the 250 files take less than this, so the cadence is unchanged there.
constexpr auto kMaxBatchAge = std::chrono::milliseconds(50);

constexpr std::string_view kFolderUnreadableKind = "folder_unreadable";
constexpr std::string_view kFolderUnreadableMessage = "folder is not readable";
constexpr std::string_view kReadErrorKind = "read_error";
constexpr std::string_view kReadErrorsStatusMessage = "scan completed with read errors";

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// An open directory descriptor, shared by the sub-folders listed in it until the last of them
// has been opened.
class DirectoryDescriptor {
public:
    explicit DirectoryDescriptor(int fd) : fd_(fd) {}
    ~DirectoryDescriptor() { ::close(fd_); }
    DirectoryDescriptor(const DirectoryDescriptor&) = delete;
    DirectoryDescriptor& operator=(const DirectoryDescriptor&) = delete;
    [[nodiscard]] int fd() const { return fd_; }

private:
    int fd_;
};

// A directory still to be read: the directory it was listed in (none for the root) and its name
// there, its path text and its path relative to the library root ("" for the root itself).
struct PendingDirectory {
    std::shared_ptr<const DirectoryDescriptor> parent;
    std::string name;
    std::string path;
    std::string relative;
};

std::string join_path(std::string_view base, std::string_view name) {
    std::string joined(base);
    if (!joined.empty() && joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

std::string join_relative(std::string_view relative, std::string_view name) {
    if (relative.empty()) return std::string(name);
    std::string joined(relative);
    joined += '/';
    joined += name;
    return joined;
}

// Opens a directory: the root by its path (it may be a link), every sub-folder by its name
// inside the descriptor of the folder it was listed in, without following a link. A path would
// be resolved again from the root, so a folder higher up swapped for a link while the scan runs
// would lead it outside the library; the parent's descriptor still names the folder listed.
int open_directory(const PendingDirectory& directory) {
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    if (!directory.parent) return ::open(directory.path.c_str(), kFlags);
    return ::openat(directory.parent->fd(), directory.name.c_str(), kFlags | O_NOFOLLOW);
}

// A listing of the open directory `fd` on a descriptor of its own, so that `fd` stays open for
// the sub-folders.
DirHandle list_directory(int fd) {
    const int listing_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return nullptr;
    DIR* dir = ::fdopendir(listing_fd);
    if (dir == nullptr) {
        ::close(listing_fd);
        return nullptr;
    }
    return DirHandle(dir);
}

bool is_existing_directory(const std::string& path) {
    struct stat metadata {};
    return ::stat(path.c_str(), &metadata) == 0 && S_ISDIR(metadata.st_mode);
}

enum class EntryKind { Directory, RegularFile, Other };

EntryKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryKind::Directory;
    if (S_ISREG(mode)) return EntryKind::RegularFile;
    return EntryKind::Other;
}

// What one library's walk counted.
struct LibraryCounts {
    std::uint64_t taken = 0;
    std::uint64_t read_errors = 0;
    bool capped = false;
};

// The walk of one library: reads its directories from an explicit stack, takes the image files
// it meets, and checks the run control before each directory and each entry.
class LibraryWalk {
public:
    LibraryWalk(const models::SourceFolder& folder, std::uint64_t earlier_total,
                LibraryWriter& writer, WriteBatch& batch, events::EventEmitter& app,
                const indexing::IndexingControl& control)
        : folder_(folder),
          earlier_total_(earlier_total),
          writer_(writer),
          batch_(batch),
          app_(app),
          control_(control) {}

    [[nodiscard]] std::expected<LibraryCounts, std::string> run() {
        std::vector<PendingDirectory> stack;
        stack.push_back(PendingDirectory{.parent = nullptr, .name = "", .path = folder_.path, .relative = ""});
        while (!stack.empty() && !counts_.capped) {
            PendingDirectory directory = std::move(stack.back());
            stack.pop_back();
            if (auto waited = checkpoint(); !waited) return std::unexpected(waited.error());
            if (auto read = read_directory(directory, stack); !read) {
                return std::unexpected(read.error());
            }
        }
        return counts_;
    }

private:
    // Waits while the run is paused, first committing the open batch so that nobody waits for
    // the catalogue while the scan stands still.
    [[nodiscard]] std::expected<void, std::string> checkpoint() {
        if (auto aged = batch_.commit_if_open_for(kMaxBatchAge); !aged) return aged;
        std::expected<void, std::string> released;
        control_.wait_if_paused([&] { released = batch_.commit(); });
        return released;
    }

    [[nodiscard]] std::expected<void, std::string> read_directory(
        const PendingDirectory& directory, std::vector<PendingDirectory>& stack) {
        const int fd = open_directory(directory);
        if (fd < 0) {
            ++counts_.read_errors;
            return {};
        }
        const auto self = std::make_shared<const DirectoryDescriptor>(fd);
        DirHandle dir = list_directory(fd);
        if (!dir) {
            ++counts_.read_errors;
            return {};
        }
        while (true) {
            if (auto waited = checkpoint(); !waited) return waited;
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                // The rest of a listing that fails part-way cannot be read.
                if (errno != 0) ++counts_.read_errors;
                return {};
            }
            const std::string_view name(entry->d_name);

            std::optional<struct stat> metadata;
            EntryKind kind = EntryKind::Other;
            switch (entry->d_type) {
                case DT_DIR:
                    kind = EntryKind::Directory;
                    break;
                case DT_REG:
                    kind = EntryKind::RegularFile;
                    break;
                case DT_UNKNOWN: {
                    struct stat entry_metadata {};
                    if (::fstatat(fd, entry->d_name, &entry_metadata, AT_SYMLINK_NOFOLLOW) != 0) {
                        ++counts_.read_errors;
                        continue;
                    }
                    metadata = entry_metadata;
                    kind = kind_of_mode(entry_metadata.st_mode);
                    break;
                }
                default:
                    break;  // links, devices, sockets, pipes
            }

            if (name.starts_with('.') && db::is_valid_utf8(name)) continue;

            if (kind == EntryKind::Directory) {
                // Nothing below a folder whose name is not UTF-8 could be stored by its exact
                // path, so it counts as one entry that could not be read.
                if (!db::is_valid_utf8(name)) {
                    ++counts_.read_errors;
                    continue;
                }
                stack.push_back(PendingDirectory{.parent = self,
                                                  .name = std::string(name),
                                                  .path = join_path(directory.path, name),
                                                  .relative = join_relative(directory.relative, name)});
                continue;
            }
            if (kind != EntryKind::RegularFile) continue;

            std::optional<std::string> extension = image_extension_of_name(name);
            if (!extension) continue;

            if (counts_.taken >= kMaxFilesPerLibrary) {
                counts_.capped = true;
                return {};
            }

            if (!metadata) {
                struct stat file_metadata {};
                if (::fstatat(fd, entry->d_name, &file_metadata, AT_SYMLINK_NOFOLLOW) != 0) {
                    ++counts_.read_errors;
                    continue;
                }
                metadata = file_metadata;
            }
            // Replaced by a link or a folder since it was listed.
            if (!S_ISREG(metadata->st_mode)) continue;
            if (!db::is_valid_utf8(name)) {
                ++counts_.read_errors;
                continue;
            }
            if (auto taken = take_file(directory, name, std::move(*extension), *metadata); !taken) {
                return taken;
            }
        }
    }

    [[nodiscard]] std::expected<void, std::string> take_file(const PendingDirectory& directory,
                                                             std::string_view name,
                                                             std::string extension,
                                                             const struct stat& metadata) {
        const std::optional<std::int64_t> seconds = seconds_since_1970(metadata.st_mtim);
        std::string path_text = join_path(directory.path, name);
        std::string location_id = db::location_id(folder_.id, path_text);
        const std::string_view mime_type = mime_type_for_extension(extension);
        const TakenFile file{
            .library_id = folder_.id,
            .path_text = std::move(path_text),
            .file_name = std::string(name),
            .extension = std::move(extension),
            .mime_type = mime_type,
            .size = static_cast<std::int64_t>(metadata.st_size),
            .modified_at_fs = seconds ? std::optional(std::to_string(*seconds)) : std::nullopt,
            .fingerprint = file_fingerprint(metadata),
            .computed_asset_id = db::asset_id(folder_.id, join_relative(directory.relative, name)),
            .location_id = std::move(location_id),
        };

        if (auto taken = writer_.take(file); !taken) return std::unexpected(taken.error());
        ++counts_.taken;
        if (counts_.taken % kProgressInterval == 0) {
            // Committed first, so that a page answering the event sees the files it counts.
            if (auto committed = batch_.commit(); !committed) return committed;
            app_.emit(events::ScanProgress{
                .discovered = counts_.taken,
                .totalDiscovered = counts_.taken + earlier_total_,
                .libraryId = folder_.id,
            });
        }
        return {};
    }

    const models::SourceFolder& folder_;
    const std::uint64_t earlier_total_;
    LibraryWriter& writer_;
    WriteBatch& batch_;
    events::EventEmitter& app_;
    const indexing::IndexingControl& control_;
    LibraryCounts counts_;
};

// Scans one readable library and answers its counts. On a catalogue failure the rows of the open
// batch are still committed where possible, as each would have been on its own.
std::expected<LibraryCounts, std::string> scan_library(db::Connection& connection,
                                                       const models::SourceFolder& folder,
                                                       std::uint64_t earlier_total,
                                                       events::EventEmitter& app,
                                                       const indexing::IndexingControl& control) {
    if (auto begun = db::begin_library_rescan(connection, folder.id); !begun) {
        return std::unexpected(begun.error());
    }
    WriteBatch batch(connection);
    auto writer = LibraryWriter::create(connection, batch, folder.id);
    if (!writer) return std::unexpected(writer.error());

    LibraryWalk walk(folder, earlier_total, *writer, batch, app, control);
    auto counts = walk.run();
    auto committed = batch.commit();
    if (!counts) return counts;
    if (!committed) return std::unexpected(committed.error());

    if (auto finalized = db::finalize_library_rescan(connection, folder.id); !finalized) {
        return std::unexpected(finalized.error());
    }
    if (counts->read_errors > 0) {
        if (auto recorded = db::upsert_error_item(
                connection, folder.id, folder.path, kReadErrorKind,
                std::to_string(counts->read_errors) + " entries could not be read");
            !recorded) {
            return std::unexpected(recorded.error());
        }
    }
    app.emit(events::ScanProgress{
        .discovered = counts->taken,
        .totalDiscovered = counts->taken + earlier_total,
        .libraryId = folder.id,
    });
    return counts;
}

}  // namespace

std::expected<models::IndexingRunState, std::string> scan_libraries_with_progress(
    const std::string& db_path, const std::vector<models::SourceFolder>& folders,
    std::string_view priority_strategy, events::EventEmitter& app,
    const indexing::IndexingControl& control, const JobStatusCallback& on_job_status) {
    auto connection = db::Connection::open(db_path);
    if (!connection) return std::unexpected(connection.error());

    std::uint64_t running_total = 0;
    std::uint64_t issues = 0;
    models::IndexingRunState answer;
    answer.sourceFolders.reserve(folders.size());

    for (const models::SourceFolder& folder : folders) {
        control.wait_if_paused();
        if (!folder.selected) {
            answer.sourceFolders.push_back(folder);
            continue;
        }

        if (!is_existing_directory(folder.path)) {
            if (auto recorded = db::upsert_error_item(*connection, folder.id, folder.path,
                                                      kFolderUnreadableKind,
                                                      kFolderUnreadableMessage);
                !recorded) {
                return std::unexpected(recorded.error());
            }
            on_job_status(folder.id, "error", std::string(kFolderUnreadableMessage));
            models::SourceFolder unreadable = folder;
            unreadable.status = "error";
            answer.sourceFolders.push_back(std::move(unreadable));
            ++issues;
            continue;
        }

        on_job_status(folder.id, "running", std::nullopt);
        auto counts = scan_library(*connection, folder, running_total, app, control);
        if (!counts) return std::unexpected(counts.error());

        if (counts->read_errors == 0) {
            on_job_status(folder.id, "completed", std::nullopt);
        } else {
            on_job_status(folder.id, "error", std::string(kReadErrorsStatusMessage));
        }
        models::SourceFolder scanned = folder;
        scanned.sizeLabel =
            std::to_string(counts->taken) + (counts->capped ? "+ files" : " files");
        scanned.status = counts->read_errors == 0 ? "ready" : "error";
        scanned.discovered = counts->taken;
        answer.sourceFolders.push_back(std::move(scanned));

        issues += counts->read_errors;
        running_total += counts->taken;
    }

    auto summary = db::load_indexing_summary_from_connection(*connection, priority_strategy);
    if (!summary) return std::unexpected(summary.error());
    answer.indexingSummary = std::move(*summary);
    answer.indexingSummary.errors += issues;
    return answer;
}

}  // namespace quistal::scanner
