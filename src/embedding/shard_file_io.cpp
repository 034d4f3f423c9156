/*
 * Maps shard files for reading, replaces files through a temporary one, and walks folders to find
 * them. A replacement goes through create, then append calls, then commit; while fd_ is not
 * negative, the object still owns an open temporary file that its destructor has to remove. The
 * two listing functions share one folder walk and differ in what they keep and whether they
 * descend. Functions that answer std::expected report a failure as text naming the action and the
 * path.
 */
#include "embedding/shard_file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "embedding/os_error.h"

namespace quistal::vector_store {

namespace {

// "failed to <action> <path>: <the operating system's text>".
std::string os_error_text(std::string_view action, const std::filesystem::path& path, int error_number) {
    std::string text = "failed to ";
    text.append(action);
    text.push_back(' ');
    text.append(path.string());
    text.append(": ");
    text.append(model_assets::os_error_text(error_number));
    return text;
}

std::string os_error_text(std::string_view action, const std::filesystem::path& path, const std::error_code& error) {
    return os_error_text(action, path, error.value());
}

// Closes a descriptor at the end of the scope. It accepts a negative number, so the result of a
// failed open can be wrapped first and checked afterwards. Copying is deleted because two owners
// would close the same number twice.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

bool has_json_extension(const std::filesystem::path& path) {
    const std::string extension = path.extension().string();
    // The dot and four letters make five characters. "a.JSON" passes, while "a.json.7.0.tmp" has
    // the extension ".tmp" and does not.
    if (extension.size() != 5 || extension[0] != '.') return false;
    static constexpr char kLower[] = "json";
    for (std::size_t i = 0; i < 4; ++i) {
        char c = extension[i + 1];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kLower[i]) return false;
    }
    return true;
}

// Calls `visit(path, is_folder)` for each entry of `folder` in the order the file system lists
// them, telling folders by the entry itself (symbolic links not followed). Stops at the first
// failure, of the listing or of `visit`.
template <typename Visit>
std::expected<void, std::string> for_each_entry(const std::filesystem::path& folder, Visit&& visit) {
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return std::unexpected(os_error_text("list", folder, error));
    for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        const std::filesystem::file_status status = it->symlink_status(error);
        if (error) return std::unexpected(os_error_text("read the type of", it->path(), error));
        const bool is_folder = status.type() == std::filesystem::file_type::directory;
        if (auto visited = visit(it->path(), is_folder); !visited) return visited;
    }
    // A failed increment turns the iterator into the end iterator, so the loop finishes as if the
    // listing were complete. Only the error code tells the two apart.
    if (error) return std::unexpected(os_error_text("list", folder, error));
    return {};
}

std::expected<void, std::string> collect_below(const std::filesystem::path& folder,
                                               std::vector<std::filesystem::path>& paths) {
    return for_each_entry(folder, [&paths](const std::filesystem::path& entry,
                                           bool is_folder) -> std::expected<void, std::string> {
        // Recursing on the spot puts the subfolder's files where the subfolder was met. A symbolic
        // link is not reported as a folder, so a link back to a parent cannot cause an endless
        // descent.
        if (is_folder) return collect_below(entry, paths);
        if (has_json_extension(entry)) paths.push_back(entry);
        return {};
    });
}

// Makes the rename of a file inside `folder` durable.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder) {
    const FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error_text("open", folder, errno));
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error_text("flush", folder, errno));
    return {};
}

}  // namespace

bool has_status(const std::filesystem::path& path) {
    struct stat info {};
    // Any failure of stat gives false, not just a missing entry.
    return ::stat(path.c_str(), &info) == 0;
}

std::expected<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
    // The descriptor is closed on return; a mapping stays valid without it. Status and content
    // come from this one descriptor, so the identity belongs to the mapped version even if the
    // path is replaced meanwhile.
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(os_error_text("open", path, errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(os_error_text("read", path, errno));
    // Opening a folder read-only succeeds, so it has to be refused here.
    if (S_ISDIR(info.st_mode)) return std::unexpected(os_error_text("read", path, EISDIR));
    if (!S_ISREG(info.st_mode)) {
        // Pipes and devices cannot be mapped; a shard is always a regular file.
        return std::unexpected(os_error_text("read", path, EINVAL));
    }

    // Reserve zeroed anonymous memory for the content plus the padding, then map the file over
    // its front: the padding then lies either in the zero-filled rest of the file's last page or
    // in the anonymous pages behind it, never beyond a mapping.
    const auto size = static_cast<std::size_t>(info.st_size);
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages, a file of 4000 bytes needs 4064 and gets one
    // page; a file of 4096 bytes needs 4160 and gets two, the second staying anonymous.
    const std::size_t region_size = (size + kReadPadding + page - 1) / page * page;
    void* region = ::mmap(nullptr, region_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return std::unexpected(os_error_text("read", path, errno));
    // MAP_FIXED replaces the front of the reserved region in place. An empty file skips this step,
    // since mmap rejects a length of 0, and keeps just the zeroed page.
    if (size > 0 && ::mmap(region, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd.get(), 0) == MAP_FAILED) {
        // Saved first, because munmap may change errno.
        const int error_number = errno;
        ::munmap(region, region_size);
        return std::unexpected(os_error_text("read", path, error_number));
    }
    return MappedFile(static_cast<char*>(region), region_size, size, files::identity_of(info));
}

// The source is left with a null pointer, so its destructor does not unmap the region that now
// belongs here.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      region_size_(std::exchange(other.region_size_, 0)),
      size_(std::exchange(other.size_, 0)),
      identity_(other.identity_) {}

MappedFile::~MappedFile() {
    // One call with the region size releases the file pages and the anonymous padding together.
    if (data_ != nullptr) ::munmap(data_, region_size_);
}

AtomicFileReplacement::AtomicFileReplacement(std::filesystem::path target, std::filesystem::path temporary, int fd)
    : target_(std::move(target)), temporary_(std::move(temporary)), fd_(fd) {}

// Setting the source's descriptor to -1 keeps its destructor from deleting the temporary file when
// create hands the object out.
AtomicFileReplacement::AtomicFileReplacement(AtomicFileReplacement&& other) noexcept
    : target_(std::move(other.target_)), temporary_(std::move(other.temporary_)), fd_(std::exchange(other.fd_, -1)) {}

AtomicFileReplacement::~AtomicFileReplacement() { discard(); }

void AtomicFileReplacement::discard() noexcept {
    // A negative descriptor means the object was moved from or commit has taken over the cleanup.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temporary_.c_str());
}

std::expected<AtomicFileReplacement, std::string> AtomicFileReplacement::create(std::filesystem::path target) {
    const std::filesystem::path folder = target.parent_path();
    // A bare file name has an empty parent, for which there is no folder to create.
    if (!folder.empty()) {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        if (error) return std::unexpected(os_error_text("create folder", folder, error));
    }
    // The process id and a counter keep concurrent writers apart; O_EXCL steps over a file left
    // by a crashed earlier process that had the same id.
    static std::atomic<unsigned long long> counter{0};
    // For "a.json" in process 1234 the first name could be "a.json.1234.0.tmp". It lies in the
    // target's folder, because rename cannot cross file systems.
    const std::string stem = target.filename().string() + "." + std::to_string(::getpid()) + ".";
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path temporary = target;
        temporary.replace_filename(stem + std::to_string(counter.fetch_add(1)) + ".tmp");
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return AtomicFileReplacement(std::move(target), std::move(temporary), fd);
        // Only a name that is already taken is worth another try, with the next counter value. The
        // attempt numbered 100, the 101st, is the last.
        if (errno != EEXIST || attempt >= 100) return std::unexpected(os_error_text("create", temporary, errno));
    }
}

std::expected<void, std::string> AtomicFileReplacement::append(std::string_view bytes) {
    while (!bytes.empty()) {
        // write may accept just a part: if 60 of 100 bytes go out, the loop continues with the
        // remaining 40. An interrupted call wrote nothing and is repeated with the same bytes.
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_error_text("write", temporary_, errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<FileIdentity, std::string> AtomicFileReplacement::commit() {
    // The content must reach the disk before the rename, or a crash could leave the target's name
    // on incomplete data. If this step or fstat fails, fd_ is still set and the destructor removes
    // the temporary file.
    if (::fsync(fd_) != 0) return std::unexpected(os_error_text("flush", temporary_, errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) return std::unexpected(os_error_text("read", temporary_, errno));
    // From here on discard does nothing, so the failure branches below unlink the temporary file
    // themselves. The descriptor is given up before close so that it cannot be closed twice.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
        const int error_number = errno;
        ::unlink(temporary_.c_str());
        return std::unexpected(os_error_text("write", temporary_, error_number));
    }
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error_number = errno;
        ::unlink(temporary_.c_str());
        return std::unexpected(os_error_text("replace", target_, error_number));
    }
    const std::filesystem::path folder = target_.parent_path();
    // The rename has already happened, so an error here means that its durability is unconfirmed,
    // not that the old content is still in place. A bare file name lies in the current folder,
    // hence ".".
    if (auto synced = sync_folder(folder.empty() ? std::filesystem::path(".") : folder); !synced) {
        return std::unexpected(std::move(synced.error()));
    }
    return files::identity_of(info);
}

std::expected<void, std::string> delete_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(os_error_text("delete", path, errno));
    return {};
}

std::expected<std::vector<std::filesystem::path>, std::string> collect_shard_paths(
    const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> paths;
    // An absent folder is an empty store here, whereas list_subfolders reports it as an error.
    if (!has_status(folder)) return paths;
    if (auto collected = collect_below(folder, paths); !collected) return std::unexpected(collected.error());
    return paths;
}

std::expected<std::vector<std::filesystem::path>, std::string> list_subfolders(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> folders;
    auto listed = for_each_entry(folder, [&folders](const std::filesystem::path& entry,
                                                    bool is_folder) -> std::expected<void, std::string> {
        if (is_folder) folders.push_back(entry);
        return {};
    });
    if (!listed) return std::unexpected(std::move(listed.error()));
    return folders;
}

}  // namespace quistal::vector_store
