/*
 * Finds the table entry that answers a page request and unpacks its bytes. A request path is first
 * normalized, then tried as up to three exact lookups before the index page stands in; the entry
 * found points into the caller's table, and decompressing it is a separate step.
 */
#include "platform/webshell/embedded_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace quistal::webshell {

const EmbeddedFile* find_app_file(EmbeddedFileTable table, std::string_view path) {
    const auto found = std::lower_bound(table.begin(), table.end(), path,
                                        [](const EmbeddedFile& file, std::string_view key) { return file.path < key; });
    // The search gives the first entry not less than the path, which may be a different file or
    // the end.
    if (found == table.end() || found->path != path) {
        return nullptr;
    }
    return &*found;
}

const EmbeddedFile* resolve_app_file(EmbeddedFileTable table, std::string_view request_path) {
    std::string path(request_path);
    if (path.empty() || path == "/") {
        path = kIndexPath;
    }
    if (!path.starts_with('/')) {
        path.insert(path.begin(), '/');
    }
    // A trailing slash names the folder's page.
    const std::string base = path.ends_with('/') ? path.substr(0, path.size() - 1) : path;
    // "/app/library/" is tried as "/app/library", "/app/library.html" and
    // "/app/library/index.html", in that order.
    for (const std::string& candidate : std::array{base, base + ".html", base + "/index.html"}) {
        if (const EmbeddedFile* file = find_app_file(table, candidate)) {
            return file;
        }
    }
    std::fprintf(stderr, "quistal: app file %s not found, falling back to %s\n", path.c_str(), kIndexPath.data());
    return find_app_file(table, kIndexPath);
}

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
    std::string plain(file.plain_size, '\0');
    // Goes in as the room available and comes back as the bytes written. A longer stream does not
    // fit and fails; a shorter one decodes well, so only the size comparison catches it.
    std::size_t decoded_size = plain.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompress(file.brotli.size(), file.brotli.data(), &decoded_size,
                                reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != file.plain_size) {
        return std::unexpected("the embedded file " + std::string(file.path) + " is damaged");
    }
    return plain;
}

}  // namespace quistal::webshell
