/*
 * Recognises images by the text of a file name alone and builds size-and-time fingerprints, with
 * no disk access. The extension check and the MIME lookup share one table, so an extension
 * accepted by the first has its type in the second.
 */
#include "ingest/image_files.h"

#include <array>
#include <utility>

namespace quistal::scanner {
namespace {

// Keys are lower-case without the dot, since both lookups compare exactly; a key longer than
// `kLongestExtension` would never be accepted.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kImageTypes = {{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"avif", "image/avif"},
}};

constexpr std::string_view kUnknownMimeType = "application/octet-stream";

// The longest accepted extension; anything longer cannot match.
constexpr std::size_t kLongestExtension = 4;

}  // namespace

std::optional<std::string> image_extension(const std::filesystem::path& path) {
    // The temporary file name lives until the call returns, and the result owns its text.
    return image_extension_of_name(path.filename().native());
}

std::optional<std::string> image_extension_of_name(std::string_view name) {
    // The last dot decides: "a.png.JPG" gives "JPG", then "jpg".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    const std::string_view raw = name.substr(dot + 1);
    if (raw.empty() || raw.size() > kLongestExtension) return std::nullopt;
    // Every accepted extension is ASCII, so a text with any other byte (invalid UTF-8 included)
    // cannot match and needs no decoding.
    std::string lower(raw);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const auto& [extension, mime_type] : kImageTypes) {
        if (lower == extension) return lower;
    }
    return std::nullopt;
}

// The view points at static literals, so it never dangles.
std::string_view mime_type_for_extension(std::string_view extension) {
    for (const auto& [known, mime_type] : kImageTypes) {
        if (extension == known) return mime_type;
    }
    return kUnknownMimeType;
}

// Half a second before 1970 is tv_sec -1 with tv_nsec 500000000, hence none.
std::optional<std::int64_t> seconds_since_1970(const std::timespec& time) {
    // tv_nsec is never negative, so a time before 1970 always has a negative tv_sec.
    if (time.tv_sec < 0) return std::nullopt;
    return static_cast<std::int64_t>(time.tv_sec);
}

std::string file_fingerprint(std::uint64_t size_bytes,
                             std::optional<std::int64_t> modified_seconds) {
    std::string fingerprint = std::to_string(size_bytes);
    fingerprint += ':';
    // 2048 bytes gives "2048:" for an unknown time but "2048:0" for 1970 itself, keeping the two
    // distinct.
    if (modified_seconds && *modified_seconds >= 0) fingerprint += std::to_string(*modified_seconds);
    return fingerprint;
}

std::string file_fingerprint(const struct stat& metadata) {
    return file_fingerprint(static_cast<std::uint64_t>(metadata.st_size),
                            seconds_since_1970(metadata.st_mtim));
}

}  // namespace quistal::scanner
