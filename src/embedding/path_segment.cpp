#include "embedding/path_segment.h"

#include <cstddef>

namespace quistal::model_assets {

namespace {

bool is_kept(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '-';
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// Number of continuation bytes a UTF-8 lead byte announces; 0 for ASCII and for bytes that
// cannot start a sequence (those count as one character each).
std::size_t announced_continuations(unsigned char lead) {
    if ((lead & 0xE0U) == 0xC0U) return 1;
    if ((lead & 0xF0U) == 0xE0U) return 2;
    if ((lead & 0xF8U) == 0xF0U) return 3;
    return 0;
}

}  // namespace

std::string sanitize_path_segment(std::string_view identifier) {
    std::string segment;
    segment.reserve(identifier.size());
    std::size_t i = 0;
    while (i < identifier.size()) {
        const auto byte = static_cast<unsigned char>(identifier[i]);
        ++i;
        if (is_kept(byte)) {
            segment.push_back(static_cast<char>(byte));
            continue;
        }
        // One "_" per character: swallow the continuation bytes of a multi-byte character, so
        // that a malformed byte still yields a "_" of its own and a segment is never empty.
        for (std::size_t left = announced_continuations(byte);
             left > 0 && i < identifier.size() && is_continuation(static_cast<unsigned char>(identifier[i]));
             --left) {
            ++i;
        }
        segment.push_back('_');
    }
    return segment;
}

}  // namespace quistal::model_assets
