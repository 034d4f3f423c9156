// Catalogue identifiers: how every row key is formed, so that the library commands, the
// scanner, the watcher, the embedding run and the history commands, making ids for the same rows
// independently, always arrive at the same text.
//
// Hashed ids are a prefix, "-", and the 64-bit FNV-1a hash of a key text's UTF-8 bytes as 16
// lower-case hex digits. Job, vector store and error-list entry ids are plain concatenations;
// no part is escaped, and nothing ever splits an id back into its parts.
//
// Paths and UTF-8: catalogue paths are UTF-8 texts. A platform path whose bytes are not valid
// UTF-8 has no exact text: its lossy form (invalid sequences replaced by U+FFFD) names no file on
// disk, and two such names that differ only in their invalid bytes would share one key and so
// one location and asset id. So only `path_text_lossy` makes that lossy form, for display texts;
// code that stores a path or makes an id from it takes `exact_path_text`, which refuses such a
// path, and handles the refusal as an error of that one file or folder.
//
// Backslashes: on Linux "\" is an ordinary file-name character, not a separator, so path keys
// keep it. (Folding it into "/" would merge the file "a\b.jpg" with the file "b.jpg" in the
// folder "a", and the folder "/x/a\b" with "/x/a/b".)
//
// Everything here is pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quistal::db {

inline constexpr std::string_view kLibraryIdPrefix = "library";
inline constexpr std::string_view kAssetIdPrefix = "asset";
inline constexpr std::string_view kLocationIdPrefix = "location";
inline constexpr std::string_view kErrorIdPrefix = "error";
inline constexpr std::string_view kWatchIdPrefix = "watch";
inline constexpr std::string_view kRecentSearchIdPrefix = "recent-search";

inline constexpr std::string_view kScanJobType = "scan_library";

// 64-bit FNV-1a over the bytes of `bytes`.
[[nodiscard]] std::uint64_t fnv1a_64(std::string_view bytes);

// prefix + "-" + the FNV-1a hash of `key` as exactly 16 lower-case hex digits.
[[nodiscard]] std::string stable_id(std::string_view prefix, std::string_view key);

// ---- UTF-8 texts of paths ----

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);
// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);
// The path as UTF-8 text with invalid sequences replaced; for display texts only.
[[nodiscard]] std::string path_text_lossy(const std::filesystem::path& path);
// The path as UTF-8 text, or none when its bytes are not valid UTF-8.
[[nodiscard]] std::optional<std::string> exact_path_text(const std::filesystem::path& path);

// `text` without leading and trailing Unicode white space (the White_Space property).
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

// ---- Hashed ids ----

// The library path key of a folder text: trimmed of Unicode white space, then without its
// trailing "/" characters unless it consists only of "/". An empty key is not usable.
[[nodiscard]] std::string library_path_key(std::string_view folder);
// The id of a library added for `path_key` (a library keeps its id when relocated).
[[nodiscard]] std::string library_id(std::string_view path_key);
// The id the scanner gives a file that matches no existing asset: key library id ":" the path
// relative to the library root, as text.
[[nodiscard]] std::string asset_id(std::string_view library_id, std::string_view relative_path);
// The id of a file location: key library id ":" the file's full path text.
[[nodiscard]] std::string location_id(std::string_view library_id, std::string_view path);
// The id of an error item: key library id ":" asset id (empty without one) ":" path ":" stage
// ":" error kind.
[[nodiscard]] std::string error_id(std::string_view library_id, std::string_view asset_id,
                                   std::string_view path, std::string_view stage,
                                   std::string_view error_kind);
// The id of a watch event row: key library id ":" path ":" event kind.
[[nodiscard]] std::string watch_id(std::string_view library_id, std::string_view path,
                                   std::string_view event_kind);
// The id of a recent search: key search type (unchanged) ":" trimmed query ":" trimmed
// reference image path, an absent or blank value being the empty text.
[[nodiscard]] std::string recent_search_id(std::string_view search_type,
                                           const std::optional<std::string>& query_text,
                                           const std::optional<std::string>& reference_image_path);

// ---- Plain ids ----

[[nodiscard]] std::string scan_job_id(std::string_view library_id);
// "embedding:" asset ":" profile ":" version ":" modality.
[[nodiscard]] std::string embedding_job_id(std::string_view asset_id, std::string_view profile_id,
                                           std::string_view model_version,
                                           std::string_view modality);
// "embedding_" + modality.
[[nodiscard]] std::string embedding_job_type(std::string_view modality);
// asset ":" profile ":" version ":" modality; also the id of the embedding row.
[[nodiscard]] std::string vector_store_id(std::string_view asset_id, std::string_view profile_id,
                                          std::string_view model_version,
                                          std::string_view modality);
// Error-list entries made from a job and from a failed thumbnail.
[[nodiscard]] std::string job_error_entry_id(std::string_view job_id);
[[nodiscard]] std::string thumbnail_error_entry_id(std::string_view asset_id);

}  // namespace quistal::db
