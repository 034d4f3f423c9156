// Which files the catalogue takes and how it recognises them without reading them: the accepted
// image extensions with their MIME types, and `file_fingerprint`, the cheap identity of a file's
// content (its size and modification second) that the scanner's move detection and the watcher's
// relocation search compare as text.
//
// Pure functions; any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quistal::scanner {

// The last component's extension (the text after its last "."; a name whose only "." is its
// first character has none), lower-cased in ASCII, when it is one of "jpg", "jpeg", "png",
// "gif", "bmp", "tif", "tiff", "webp", "heic", "heif", "avif". Otherwise none.
[[nodiscard]] std::optional<std::string> image_extension(const std::filesystem::path& path);
// The same for a bare file name (the scanner's directory entries).
[[nodiscard]] std::optional<std::string> image_extension_of_name(std::string_view name);

// The MIME type of a lower-case extension, matched exactly; "application/octet-stream" for any
// other text.
[[nodiscard]] std::string_view mime_type_for_extension(std::string_view extension);

// Whole seconds from 1970-01-01 00:00:00 UTC to `time`, fractions dropped; none for a time
// before 1970.
[[nodiscard]] std::optional<std::int64_t> seconds_since_1970(const std::timespec& time);

// The size in decimal, ":", and the modification seconds in decimal; the seconds part is empty
// when the time is unknown or before 1970.
[[nodiscard]] std::string file_fingerprint(std::uint64_t size_bytes,
                                           std::optional<std::int64_t> modified_seconds);

// The fingerprint of a file from its metadata (`stat`/`lstat`).
[[nodiscard]] std::string file_fingerprint(const struct stat& metadata);

}  // namespace quistal::scanner
