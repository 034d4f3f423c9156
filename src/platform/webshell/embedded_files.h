// The page's files as the executable carries them, and how the app scheme finds them.
//
// A table of files, each keyed by its absolute path within the page's origin ("/index.html",
// "/assets/index-1a2b.js") and holding its bytes compressed with Brotli. The table is generated
// at build time from the front end's build output (src/app/tools/pack_ui_files.cpp) and sorted
// by path, so a lookup is a binary search.
//
// Pure functions over constant data; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quistal::webshell {

struct EmbeddedFile {
    std::string_view path;
    std::span<const std::uint8_t> brotli;
    std::size_t plain_size = 0;
};

// A table sorted by path, without duplicates.
using EmbeddedFileTable = std::span<const EmbeddedFile>;

// The page every request falls back to.
inline constexpr std::string_view kIndexPath = "/index.html";

// The entry serving a request for `request_path` (the URL's path, already percent-decoded):
// the first that exists of the path, the path + ".html" and the path + "/index.html"; an empty
// path or "/" means "/index.html". When none exists the page itself answers, so a reload at any
// address of the page's own routing ("/app/library") shows the page. Absent only when the
// table holds no page either.
[[nodiscard]] const EmbeddedFile* resolve_app_file(EmbeddedFileTable table, std::string_view request_path);

// The exact entry for `path`, or null.
[[nodiscard]] const EmbeddedFile* find_app_file(EmbeddedFileTable table, std::string_view path);

// The file's plain bytes; an error when the stored bytes are not a Brotli stream of the
// recorded size.
[[nodiscard]] std::expected<std::string, std::string> decompress(const EmbeddedFile& file);

}  // namespace quistal::webshell
