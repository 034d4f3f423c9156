// The `asset` scheme's decisions: which local file a URL names, whether the page may read it,
// and which bytes of it to send.
//
// A URL is "asset://localhost/" followed by the percent-encoded absolute path (the page's
// `fileSrc`); a plain path after the host is accepted too. The path is made canonical first
// (symbolic links and "." / ".." resolved by the file system), and only then compared with the
// scope, so no link or ".." leads out of it. A file is served when its canonical path lies below
// one of the allowed roots and neither is nor lies below one of the refused entries (the
// catalogue file and the model and vector folders, which lie inside the data folder: they are
// not images and the page never needs them).
//
// Byte ranges follow HTTP: one "bytes=first-last", "bytes=first-" or "bytes=-suffix" range; a
// range that starts past the end is unsatisfiable (416); several ranges or a malformed header
// serve the whole file, as a server may.
//
// A URL may ask for a reduced rendering instead of the file's bytes: "?size=N" (N pixels, the
// longest side, kMinRenderingSide to kMaxRenderingSide). The scope decides the same way; the
// rendering itself is asset_rendering.h's. A malformed or out-of-range size is refused (400).
//
// Pure decisions plus reading the chosen bytes; any thread; the scope is immutable once made.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quistal::webshell {

class AssetScope {
public:
    // Roots are made canonical where they exist (a refused entry that does not exist yet is
    // resolved as far as its existing parent goes), so a scope given through a symbolic link
    // still matches the canonical paths of requests.
    [[nodiscard]] static AssetScope create(const std::vector<std::filesystem::path>& allowed_roots,
                                           const std::vector<std::filesystem::path>& refused);

    // Whether a canonical path may be served.
    [[nodiscard]] bool permits(const std::filesystem::path& canonical_path) const;

private:
    std::vector<std::filesystem::path> allowed_;
    std::vector<std::filesystem::path> refused_;
};

inline constexpr std::uint32_t kMinRenderingSide = 16;
inline constexpr std::uint32_t kMaxRenderingSide = 1024;

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive

    [[nodiscard]] std::uint64_t length() const { return last - first + 1; }
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// An open file descriptor, closed with its owner.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    [[nodiscard]] int fd() const { return fd_; }
    // A path that opens this same file again, whatever happens to its name meanwhile.
    [[nodiscard]] std::string reopen_path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_ = -1;
};

// What to answer one request: a status, and for 200 and 206 the file and the bytes to send.
// The file is checked and served through one descriptor, so a name swapped for a link or a FIFO
// between the check and the read changes nothing.
struct AssetAnswer {
    int status = 200;  // 200, 206, 400, 403, 404, 416
    std::filesystem::path file{};
    // Set when the URL asks for a rendering of at most this many pixels a side; then the answer
    // is 200 and `bytes` the whole file, whatever range was asked.
    std::optional<std::uint32_t> rendering_side{};
    OpenFile opened{};
    std::string content_type{};
    std::uint64_t file_size = 0;
    ByteRange bytes{};      // what to send (for 200 the whole file, when not empty)
    std::string message{};  // why, for a refusal

    [[nodiscard]] bool ok() const { return status == 200 || status == 206; }
};

// The local path named by an asset URL, percent-decoded; an error for another scheme or host,
// a bad escape, a NUL byte or a path that is not absolute.
[[nodiscard]] std::expected<std::filesystem::path, std::string> path_from_asset_url(std::string_view url);

// The rendering size a URL asks for with "?size=N": absent when it asks for none; an error
// (400) for a malformed or out-of-range size. Reads the text only, so any thread may ask.
[[nodiscard]] std::expected<std::optional<std::uint32_t>, std::string> rendering_side_from_asset_url(
    std::string_view url);

// The range asked by a Range header value for a file of `file_size` bytes: absent for the
// whole file; an error (416) when it cannot be satisfied.
[[nodiscard]] std::expected<std::optional<ByteRange>, std::string> parse_byte_range(std::string_view header,
                                                                                 std::uint64_t file_size);

// The whole decision for one request.
[[nodiscard]] AssetAnswer answer_asset_request(const AssetScope& scope, std::string_view url,
                                               std::optional<std::string_view> range_header);

// The chosen bytes of an answer that is ok().
[[nodiscard]] std::expected<std::string, std::string> read_answer_bytes(const AssetAnswer& answer);

}  // namespace quistal::webshell
