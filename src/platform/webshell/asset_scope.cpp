/*
 * Turns one asset URL and an optional Range header into an AssetAnswer that holds an open, checked
 * file, or a status with the reason for refusing. `answer_asset_request` parses the text first,
 * then resolves the path on disk, tests it with `AssetScope::permits`, opens it and compares
 * again; only then does the file size settle the byte range. The descriptor moves into the answer,
 * and `read_answer_bytes` later reads through it rather than by name. The parsers report errors
 * through std::expected, whose text becomes the answer's message.
 */
#include "platform/webshell/asset_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/webshell/content_types.h"

namespace quistal::webshell {

namespace fs = std::filesystem;

namespace {

// When the file system cannot resolve the path, falls back to tidying "." and ".." in the text
// alone, so an entry is kept in its list rather than lost.
fs::path resolved(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : canonical;
}

// Compares whole path elements, not characters: root /data holds /data/a.png but not
// /database/a.png, because "data" and "database" differ as elements. The end test must come first,
// since `std::next` and the dereference need an element to stand on.
bool is_within(const fs::path& path, const fs::path& root) {
    const auto [root_end, path_at] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    // A trailing separator of the root shows up as an empty last element.
    return root_end == root.end() || (std::next(root_end) == root.end() && root_end->empty());
}

// Answers -1 for anything but a hexadecimal digit; the caller relies on that being negative.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes the whole text or nothing: an empty text, a sign, a space, trailing characters or a value
// beyond 64 bits all give nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

AssetAnswer refusal(int status, std::string message) {
    AssetAnswer answer;
    answer.status = status;
    answer.message = std::move(message);
    return answer;
}

}  // namespace

AssetScope AssetScope::create(const std::vector<fs::path>& allowed_roots, const std::vector<fs::path>& refused) {
    AssetScope scope;
    for (const fs::path& root : allowed_roots) scope.allowed_.push_back(resolved(root));
    for (const fs::path& entry : refused) scope.refused_.push_back(resolved(entry));
    return scope;
}

// A refused entry wins over an allowed root: with /data allowed and /data/models refused,
// /data/models/a.bin is turned down. With no allowed roots nothing is permitted. The path must
// already be canonical, as the comparison does not resolve links or "..".
bool AssetScope::permits(const fs::path& canonical_path) const {
    const auto below = [&](const fs::path& root) { return is_within(canonical_path, root); };
    return std::ranges::any_of(allowed_, below) && std::ranges::none_of(refused_, below);
}

std::expected<fs::path, std::string> path_from_asset_url(std::string_view url) {
    constexpr std::string_view kPrefix = "asset://";
    if (!url.starts_with(kPrefix)) return std::unexpected("not an asset URL");
    std::string_view rest = url.substr(kPrefix.size());
    // The query and fragment are cut off before decoding, so an escaped "%3F" or "%23" stays part
    // of the file name.
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (host != "localhost" && !host.empty()) return std::unexpected("unknown asset host");
    if (slash == std::string_view::npos) return std::unexpected("no path in asset URL");
    const std::string_view encoded = rest.substr(slash);

    std::string decoded;
    decoded.reserve(encoded.size());
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
            decoded.push_back(encoded[i]);
            continue;
        }
        // Both digits must lie inside the text: an escape cut short, such as a final "%4", gives
        // -1 without reading past the end. For "%2F", high is 2 and low is 15, and 2 * 16 + 15 =
        // 47 is "/".
        const int high = i + 2 < encoded.size() ? hex_value(encoded[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(encoded[i + 2]) : -1;
        if (low < 0) return std::unexpected("bad escape in asset URL");
        decoded.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // A NUL would end the path early once it is handed to the system calls as a C string.
    if (decoded.find('\0') != std::string::npos) return std::unexpected("NUL byte in asset path");
    // "/" + an encoded absolute path decodes to "//...".
    if (decoded.starts_with("//")) decoded.erase(0, 1);
    fs::path path(decoded);
    if (!path.is_absolute()) return std::unexpected("asset path is not absolute");
    return path;
}

std::expected<std::optional<std::uint32_t>, std::string> rendering_side_from_asset_url(std::string_view url) {
    const std::size_t question = url.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    std::string_view query = url.substr(question + 1);
    query = query.substr(0, query.find('#'));
    std::optional<std::uint32_t> side;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // The query moves on before any `continue`, so the loop ends even when the pair is
        // skipped.
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) != "size") continue;
        // "size" with no "=" counts as an empty value, which `parse_u64` then rejects; `all_of`
        // alone would accept it.
        const std::string_view digits = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        const std::optional<std::uint64_t> value =
            digits.size() <= 9 && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })
                ? parse_u64(digits)
                : std::nullopt;
        // A second size is an error even when it repeats the first.
        if (side || !value) return std::unexpected("size must be one whole number of pixels");
        if (*value < kMinRenderingSide || *value > kMaxRenderingSide) {
            return std::unexpected("size must be from " + std::to_string(kMinRenderingSide) + " to " +
                                   std::to_string(kMaxRenderingSide) + " pixels");
        }
        // The range check above keeps the value within 32 bits.
        side = static_cast<std::uint32_t>(*value);
    }
    return side;
}

std::expected<std::optional<ByteRange>, std::string> parse_byte_range(std::string_view header, std::uint64_t file_size) {
    constexpr std::string_view kUnit = "bytes=";
    // Absent means "send the whole file", which differs from the error that becomes a 416.
    if (!header.starts_with(kUnit) || header.find(',') != std::string_view::npos) return std::nullopt;
    const std::string_view spec = header.substr(kUnit.size());
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::optional<std::uint64_t> first = parse_u64(spec.substr(0, dash));
    const std::optional<std::uint64_t> last = parse_u64(spec.substr(dash + 1));
    const std::string unsatisfiable = "range not satisfiable for a file of " + std::to_string(file_size) + " bytes";
    if (!first) {
        // A suffix: the last N bytes.
        if (!last) return std::nullopt;
        if (*last == 0 || file_size == 0) return std::unexpected(unsatisfiable);
        // For 1000 bytes, "bytes=-300" gives 700 to 999; a suffix longer than the file is cut to
        // the whole file.
        const std::uint64_t length = std::min(*last, file_size);
        return ByteRange{file_size - length, file_size - 1};
    }
    // Tested before the size, so a reversed range such as "bytes=9-5" serves the whole file
    // instead of a 416.
    if (last && *last < *first) return std::nullopt;
    // Also catches the empty file, where even first = 0 is too far, so `file_size - 1` below
    // cannot wrap around.
    if (*first >= file_size) return std::unexpected(unsatisfiable);
    // `last` is cut to the end of the file: "bytes=900-5000" of 1000 bytes gives 900 to 999.
    return ByteRange{*first, last ? std::min(*last, file_size - 1) : file_size - 1};
}

AssetAnswer answer_asset_request(const AssetScope& scope, std::string_view url,
                                 std::optional<std::string_view> range_header) {
    // Both text checks come before any disk access, so a malformed URL costs none.
    auto requested = path_from_asset_url(url);
    if (!requested) return refusal(400, requested.error());
    auto rendering_side = rendering_side_from_asset_url(url);
    if (!rendering_side) return refusal(400, rendering_side.error());

    std::error_code error;
    // Unlike the scope's roots, the requested file must exist in full: `fs::canonical` fails on a
    // missing element.
    const fs::path canonical = fs::canonical(*requested, error);
    if (error) return refusal(404, "no such file");
    if (!scope.permits(canonical)) return refusal(403, "outside the allowed scope");
    // Opened without following a last link and without blocking (a FIFO would block the main
    // loop), then judged by what was opened: its type, and the path it really has now, which
    // must still be the one checked (a folder on the way swapped for a link shows there).
    OpenFile opened(::open(canonical.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (opened.fd() < 0) return refusal(404, "unreadable file");
    struct stat status {};
    if (::fstat(opened.fd(), &status) != 0 || !S_ISREG(status.st_mode)) return refusal(404, "not a file");
    // On Linux a file deleted since it was opened reads back with " (deleted)" appended, so it
    // fails this comparison as well.
    if (fs::read_symlink(opened.reopen_path(), error) != canonical || error) {
        return refusal(403, "outside the allowed scope");
    }
    ::fcntl(opened.fd(), F_SETFL, ::fcntl(opened.fd(), F_GETFL) & ~O_NONBLOCK);
    const auto size = static_cast<std::uint64_t>(status.st_size);

    AssetAnswer answer;
    answer.file = canonical;
    answer.opened = std::move(opened);
    // The type follows the canonical name, so a link called a.png that leads to b.txt is served as
    // text.
    answer.content_type = std::string(content_type_for(canonical.string()));
    answer.file_size = size;
    // An empty file has no last byte, so its range stays 0 to 0, whose length() is 1. Readers must
    // look at `file_size` first.
    answer.bytes = {0, size == 0 ? 0 : size - 1};
    answer.rendering_side = *rendering_side;
    // A rendering is made whole; a range of the file's bytes means nothing for it.
    if (range_header && !answer.rendering_side) {
        auto range = parse_byte_range(*range_header, size);
        if (!range) {
            answer.status = 416;
            answer.message = range.error();
            return answer;
        }
        if (*range) {
            answer.status = 206;
            answer.bytes = **range;
        }
    }
    return answer;
}

// Closes the descriptor held so far before taking the other's. The self-check keeps it from
// closing the one it is about to keep, and the -1 left in `other` means only one owner closes it.
OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Uses `pread` with explicit offsets, so the descriptor's own position neither matters nor moves.
// The result holds the full range or is an error, never a shorter text.
std::expected<std::string, std::string> read_answer_bytes(const AssetAnswer& answer) {
    if (answer.file_size == 0) return std::string();
    std::string bytes(answer.bytes.length(), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::pread(answer.opened.fd(), bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(answer.bytes.first + done));
        // A read interrupted by a signal is tried again; short reads simply go round the loop.
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended early, for instance because it shrank after its size was
        // taken.
        if (got <= 0) return std::unexpected("could not read " + answer.file.string());
        done += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace quistal::webshell
