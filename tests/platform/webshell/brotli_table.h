// Builds an embedded file table in memory, as the build step would, for tests of the lookup.
#pragma once

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/webshell/embedded_files.h"

namespace quistal::webshell::testing {

// Compresses each given file with brotli and keeps path, compressed bytes and plain size side by
// side, one index per file. The constructor does all the work, going through the map in path
// order. table() then only hands out the finished entries.
class BrotliTable {
public:
    explicit BrotliTable(const std::map<std::string, std::string>& files) {
        for (const auto& [path, plain] : files) {
            std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
            // Goes in as the buffer's capacity and comes back as the number of bytes written, to
            // which the buffer is then cut.
            std::size_t size = out.size();
            BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                  reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data());
            out.resize(size);
            paths_.push_back(path);
            bytes_.push_back(std::move(out));
            sizes_.push_back(plain.size());
        }
        // Made in a second pass, once the vectors have stopped growing, so no later push_back can
        // move the strings and buffers behind the entries.
        for (std::size_t i = 0; i < paths_.size(); ++i) entries_.push_back({paths_[i], bytes_[i], sizes_[i]});
    }

    [[nodiscard]] EmbeddedFileTable table() const { return entries_; }

private:
    std::vector<std::string> paths_;  // std::map keeps them sorted
    std::vector<std::vector<std::uint8_t>> bytes_;
    std::vector<std::size_t> sizes_;
    std::vector<EmbeddedFile> entries_;
};

}  // namespace quistal::webshell::testing
