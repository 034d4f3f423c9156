/*
 * Derives a profile's file list from its provider type and modalities, checks that list against
 * the disk or turns it into paths, and installs shipped files into the models folder. The probe
 * and the path resolution share only the list of required names, so both follow the same rules.
 * Installation walks the source tree folder by folder and sends each missing file through one
 * sequence: copy to a temporary name, set the mode, close, then move without replacing. A failure
 * at any of these steps ends the whole walk, and the temporary file is removed on the way out.
 */
#include "embedding/model_assets.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "catalog/ids.h"
#include "embedding/os_error.h"

namespace quistal::model_assets {
namespace {

namespace fs = std::filesystem;

// Compared exactly with a profile's providerType; any other value falls through to the choice by
// modality in required_model_files.
constexpr const char* kCloudApiProvider = "cloud_api";
constexpr const char* kSpikeProvider = "local_onnx_or_local_torch_spike";

bool has_modality(const models::ModelProfile& profile, const char* modality) {
    return std::find(profile.modalities.begin(), profile.modalities.end(), modality) != profile.modalities.end();
}

std::unexpected<std::string> fail(const std::error_code& error) { return std::unexpected(os_error_text(error)); }
std::unexpected<std::string> fail_errno(int error) { return std::unexpected(os_error_text(error)); }

// Like `mkdir -p` with mode 0777 (less the file-creation mask): an existing folder (or a link
// to one) is fine, anything else in the way fails with mkdir's own error.
std::expected<void, std::string> create_folder_all(const fs::path& folder) {
    // An empty path is what parent_path gives for a bare relative name; there is nothing to create
    // for it.
    if (folder.empty()) return {};
    std::error_code error;
    if (fs::is_directory(folder, error)) return {};
    const fs::path parent = folder.parent_path();
    // The root folder is its own parent, so without the second test the recursion would not end
    // there.
    if (!parent.empty() && parent != folder) {
        if (auto made = create_folder_all(parent); !made) return made;
    }
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    const int mkdir_error = errno;
    // Another process may have made the folder since the check above. A trailing slash also leads
    // here: for "a/b/" the parent is "a/b", which the recursion has just made, so mkdir reports
    // EEXIST.
    if (mkdir_error == EEXIST && fs::is_directory(folder, error)) return {};
    return fail_errno(mkdir_error);
}

// Closes a descriptor and removes the temporary file it was written to, unless released.
class PartialFile {
public:
    // Takes ownership of both the open descriptor and the name on disk; copying is deleted so that
    // neither is given up twice.
    PartialFile(int descriptor, std::string path) : descriptor_(descriptor), path_(std::move(path)) {}
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    ~PartialFile() {
        if (descriptor_ >= 0) ::close(descriptor_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    [[nodiscard]] int descriptor() const { return descriptor_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    // Closes the descriptor, reporting a failed final write-back.
    std::expected<void, std::string> close() {
        // The member is cleared before closing, even if the close fails: the number may be reused
        // at once by another thread, and the destructor must not close it again.
        const int descriptor = std::exchange(descriptor_, -1);
        if (::close(descriptor) != 0) return fail_errno(errno);
        return {};
    }
    // The file now lives under its final name (or was deliberately dropped).
    void release() { path_.clear(); }

private:
    int descriptor_;
    std::string path_;
};

// A write may accept fewer bytes than asked, so the loop continues from where it stopped: of 65536
// bytes with 40000 accepted, the next call offers the remaining 25536. An interrupted call is
// repeated.
std::expected<void, std::string> write_all(int descriptor, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

std::expected<void, std::string> copy_content(int from, int to) {
    std::array<char, 1 << 16> buffer{};
    while (true) {
        const ssize_t count = ::read(from, buffer.data(), buffer.size());
        if (count < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        // A count of zero is the end of the file; an empty source therefore succeeds with an empty
        // copy.
        if (count == 0) return {};
        if (auto written = write_all(to, buffer.data(), static_cast<std::size_t>(count)); !written) return written;
    }
}

// Moves the finished temporary file to `target` unless something took that name meanwhile (or
// a dangling link holds it): nothing is ever replaced.
std::expected<void, std::string> move_into_place(PartialFile& partial, const fs::path& target) {
    // The kernel tests the name and moves the file in one step, so a file created since the
    // caller's check is kept. After success the temporary name is gone, and release stops the
    // destructor from unlinking it.
    if (::renameat2(AT_FDCWD, partial.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        partial.release();
        return {};
    }
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        // A file system without no-replace renames: a hard link refuses an existing name too.
        if (::link(partial.path().c_str(), target.c_str()) == 0) return {};  // the partial name is removed
        error = errno;
    }
    // Covers both the rename and the link: a taken name counts as success, and the destructor
    // discards the copy because it was not released.
    if (error == EEXIST) return {};
    return fail_errno(error);
}

std::expected<void, std::string> copy_file_without_overwrite(const fs::path& source, const fs::path& target) {
    int from = -1;
    do {
        from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    } while (from < 0 && errno == EINTR);
    if (from < 0) return fail_errno(errno);
    // Asking the open descriptor rather than the path gives the mode of the very file being read,
    // even if the path is replaced meanwhile.
    struct stat source_status {};
    if (::fstat(from, &source_status) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(from);
        return fail_errno(error);
    }

    // A hidden, unique name beside the target: the rename into place stays within one folder.
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".partial-XXXXXX")).string();
    // The X's in pattern are replaced in place, so afterwards it holds the real name that
    // PartialFile must remove.
    const int to = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (to < 0) {
        const int error = errno;
        ::close(from);
        return fail_errno(error);
    }
    PartialFile partial(to, pattern);
    auto copied = copy_content(from, partial.descriptor());
    ::close(from);
    if (!copied) return copied;
    // mkostemp creates the file readable and writable by its owner only, so the source's
    // permission bits are copied; the mask 07777 drops the file type bits.
    if (::fchmod(partial.descriptor(), source_status.st_mode & 07777) != 0) return fail_errno(errno);
    // Closing comes before the move so that a late write error is reported while the file still
    // has its temporary name.
    if (auto closed = partial.close(); !closed) return closed;
    return move_into_place(partial, target);
}

}  // namespace

std::string string_path(const fs::path& path) { return db::path_text_lossy(path); }

fs::path model_dir_for(const fs::path& models_dir, const std::string& profile_id) {
    return models_dir / sanitize_path_segment(profile_id);
}

std::vector<std::string> required_model_files(const models::ModelProfile& profile) {
    if (profile.providerType == kCloudApiProvider) return {};
    std::vector<std::string> files{kModelManifestFile};
    // Returns early, so this provider's modalities have no influence on the list.
    if (profile.providerType == kSpikeProvider) {
        files.emplace_back(kRunnerManifestFile);
        return files;
    }
    if (has_modality(profile, "image")) {
        files.emplace_back(kImageEncoderFile);
        files.emplace_back(kPreprocessorConfigFile);
    }
    if (has_modality(profile, "text")) {
        files.emplace_back(kTextEncoderFile);
        files.emplace_back(kTokenizerFile);
    }
    if (has_modality(profile, "image_text")) files.emplace_back(kComposedEncoderFile);
    return files;
}

ModelAssetProbe probe_model_assets(const fs::path& models_dir, const models::ModelProfile& profile) {
    const fs::path model_dir = model_dir_for(models_dir, profile.id);
    ModelAssetProbe probe;
    probe.model_assets_dir = string_path(model_dir);
    probe.required_files = required_model_files(profile);
    for (const std::string& name : probe.required_files) {
        std::error_code error;
        // With an error code the test answers false instead of throwing, so a file that cannot be
        // examined, or a missing model folder, counts as missing.
        if (!fs::is_regular_file(model_dir / name, error)) probe.missing_files.push_back(name);
    }
    return probe;
}

ResolvedModelAssets resolve_model_assets(const fs::path& model_dir, const std::vector<std::string>& required_files) {
    // Decides from the list alone and does not look at the disk, so a path answered here may name
    // a file that is not installed.
    const auto path_if_required = [&](const char* name) -> std::optional<std::string> {
        if (std::find(required_files.begin(), required_files.end(), name) == required_files.end()) return std::nullopt;
        return string_path(model_dir / name);
    };
    ResolvedModelAssets assets;
    assets.model_dir = string_path(model_dir);
    // Filled in whatever the list holds, even when it is empty as for the cloud provider.
    assets.model_manifest_path = string_path(model_dir / kModelManifestFile);
    assets.image_encoder_path = path_if_required(kImageEncoderFile);
    assets.text_encoder_path = path_if_required(kTextEncoderFile);
    assets.composed_encoder_path = path_if_required(kComposedEncoderFile);
    assets.tokenizer_path = path_if_required(kTokenizerFile);
    assets.preprocessor_config_path = path_if_required(kPreprocessorConfigFile);
    return assets;
}

std::expected<void, std::string> install_bundled_model_assets(const fs::path& resource_dir,
                                                              const fs::path& models_dir) {
    const fs::path source = resource_dir / "models";
    std::error_code error;
    if (!fs::is_directory(source, error)) return {};
    return copy_missing_files_recursively(source, models_dir);
}

std::expected<void, std::string> copy_missing_files_recursively(const fs::path& source, const fs::path& target) {
    if (auto made = create_folder_all(target); !made) return made;
    std::error_code error;
    fs::directory_iterator entries(source, error);
    if (error) return fail(error);
    for (; entries != fs::directory_iterator(); entries.increment(error)) {
        const fs::directory_entry& entry = *entries;
        const fs::path entry_target = target / entry.path().filename();
        // Looks at the entry itself without following links, so a link to a folder is not entered
        // and cannot lead the recursion in circles.
        const fs::file_status own_status = entry.symlink_status(error);
        if (error) return fail(error);
        if (fs::is_regular_file(own_status)) {
            std::error_code ignored;
            // This saves copying large files that are already there. It follows links, so a
            // dangling one looks free here, and move_into_place then leaves it as it is.
            if (fs::exists(entry_target, ignored)) continue;
            if (auto made = create_folder_all(entry_target.parent_path()); !made) return made;
            if (auto copied = copy_file_without_overwrite(entry.path(), entry_target); !copied) return copied;
        } else if (fs::is_directory(own_status)) {
            if (auto copied = copy_missing_files_recursively(entry.path(), entry_target); !copied) return copied;
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished; only this check tells a broken listing from a complete one.
    if (error) return fail(error);
    return {};
}

}  // namespace quistal::model_assets
