// File-system steps of the vector store: mapping a shard for reading, replacing a shard
// atomically, and finding the shard files below a folder.
//
// Failures answer the operating system's error text, prefixed with what was being done and to
// which path. Everything works on the calling thread; nothing stays open beyond the object that
// owns it. The caller serialises writers of the same file (see root_lock.h).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/file_identity.h"

namespace quistal::vector_store {

using files::file_identity;
using files::FileIdentity;

// The bytes of one file, mapped read-only, followed by at least `kReadPadding` readable zero
// bytes that a vectorised parser may read past the end. Mapping instead of copying spares a
// search the time and memory of a second copy of a shard that can be hundreds of megabytes.
// A mapped file must not be truncated in place while it is read (the store never does that: it
// replaces shards by rename, which leaves the mapped content intact).
class MappedFile {
public:
    static constexpr std::size_t kReadPadding = 64;

    [[nodiscard]] static std::expected<MappedFile, std::string> open(const std::filesystem::path& path);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    [[nodiscard]] const char* data() const { return data_; }
    [[nodiscard]] std::size_t size() const { return size_; }
    // The identity of the version that was mapped, whatever the path names by now.
    [[nodiscard]] const FileIdentity& identity() const { return identity_; }

private:
    MappedFile(char* region, std::size_t region_size, std::size_t size, FileIdentity identity)
        : data_(region), region_size_(region_size), size_(size), identity_(identity) {}

    char* data_ = nullptr;
    std::size_t region_size_ = 0;
    std::size_t size_ = 0;
    FileIdentity identity_;
};

// Whether the file system reports a status for `path` (a dangling link reports none).
[[nodiscard]] bool has_status(const std::filesystem::path& path);

// Writes a new version of one file beside it and renames it over the old one on `commit`, so
// that readers see either the old or the new content, never a part, and a crash leaves a
// temporary file at worst. The temporary name ends in ".tmp", which no shard listing picks up.
// Without a successful `commit` the temporary file is removed again.
class AtomicFileReplacement {
public:
    // Creates the parent folder with all missing folders above it, then the temporary file.
    [[nodiscard]] static std::expected<AtomicFileReplacement, std::string> create(std::filesystem::path target);

    AtomicFileReplacement(AtomicFileReplacement&& other) noexcept;
    AtomicFileReplacement& operator=(AtomicFileReplacement&&) = delete;
    AtomicFileReplacement(const AtomicFileReplacement&) = delete;
    AtomicFileReplacement& operator=(const AtomicFileReplacement&) = delete;
    ~AtomicFileReplacement();

    [[nodiscard]] std::expected<void, std::string> append(std::string_view bytes);
    // Flushes the content to the disk, renames the file over the target and flushes the folder,
    // so that a write reported as done survives a power loss. Answers the identity of the
    // written version, taken before the rename so that another writer cannot slip in between.
    [[nodiscard]] std::expected<FileIdentity, std::string> commit();

private:
    AtomicFileReplacement(std::filesystem::path target, std::filesystem::path temporary, int fd);
    void discard() noexcept;

    std::filesystem::path target_;
    std::filesystem::path temporary_;
    int fd_ = -1;
};

// Deletes one file.
[[nodiscard]] std::expected<void, std::string> delete_file(const std::filesystem::path& path);

// Every entry at any depth below `folder` that is not a folder and whose extension is "json" in
// any letter case, depth first in the order the file system lists entries: a subfolder's files
// take the place where the subfolder was met. Symbolic links are not followed and count by their
// own name. An absent folder gives an empty list.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> collect_shard_paths(
    const std::filesystem::path& folder);

// The entries of `folder` that are folders themselves (symbolic links not followed), in the
// order the file system lists them.
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> list_subfolders(
    const std::filesystem::path& folder);

}  // namespace quistal::vector_store
