/*
 * Turns the identifying parts of a catalogue row into its id. For hashed ids the parts are joined
 * with ":" into one key, the key is hashed to 64 bits, and a prefix goes before the hex digits;
 * job, vector store and error-list ids skip the hash and keep their parts readable. No stored
 * state is read, so equal parts give equal text, and changing a prefix, a separator or the order
 * of parts gives ids that no longer match rows already stored.
 */
#include "catalog/ids.h"

#include "platform/text/utf8.h"

#include <array>

namespace quistal::db {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Empty parts keep their separators, so a missing value cannot shift the ones after it: {"L", "",
// "p"} becomes "L::p", while {"L", "p"} becomes "L:p".
std::string join_key(std::initializer_list<std::string_view> parts) {
  std::string key;
  bool first = true;
  for (std::string_view part : parts) {
    if (!first) key += ':';
    key += part;
    first = false;
  }
  return key;
}

// Absent, empty and all-blank texts become the same empty part, so they cannot give separate ids.
std::string trimmed_or_empty(const std::optional<std::string>& text) {
  if (!text) return {};
  return std::string(trim_unicode_whitespace(*text));
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (char c : bytes) {
    // Where char is signed, a byte such as 0xC3 would widen with its upper bits set and disturb
    // the whole hash, so it goes through unsigned char first.
    hash ^= static_cast<unsigned char>(c);
    hash *= kFnvPrime;  // unsigned arithmetic wraps modulo 2^64
  }
  return hash;
}

std::string stable_id(std::string_view prefix, std::string_view key) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::uint64_t hash = fnv1a_64(key);
  std::string id(prefix);
  id += '-';
  std::string digits(16, '0');
  // Fills from the right, lowest four bits first, and always writes all 16 places: a hash of 0x2f
  // gives "000000000000002f".
  for (int i = 15; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
    hash >>= 4;
  }
  return id + digits;
}

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

std::string lossy_utf8(std::string_view bytes) { return utf8::to_lossy(bytes); }

std::string path_text_lossy(const std::filesystem::path& path) {
  return lossy_utf8(path.native());
}

std::optional<std::string> exact_path_text(const std::filesystem::path& path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t subpart = 0;
  while (!text.empty()) {
    const std::size_t length = utf8::sequence_length(text, subpart);
    if (length == 0 || !is_unicode_whitespace(utf8::decode_sequence(text, length))) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    // Step back to the first byte of the last sequence (at most four bytes back).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const std::string_view last = text.substr(start);
    const std::size_t length = utf8::sequence_length(last, subpart);
    // The sequence must fill the whole tail. U+3000 is E3 80 80: the step back stops at E3, tail
    // and length are both 3, and the three bytes go together. On a mismatch the tail is kept.
    if (length != last.size() || !is_unicode_whitespace(utf8::decode_sequence(last, length))) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string library_path_key(std::string_view folder) {
  std::string_view key = trim_unicode_whitespace(folder);
  // Text that is only "/" characters, or empty after trimming, is returned unchanged; the loop
  // below would turn the root "/" into an empty key. Otherwise " /photos// " becomes "/photos".
  if (key.find_first_not_of('/') == std::string_view::npos) return std::string(key);
  while (!key.empty() && key.back() == '/') key.remove_suffix(1);
  return std::string(key);
}

std::string library_id(std::string_view path_key) { return stable_id(kLibraryIdPrefix, path_key); }

std::string asset_id(std::string_view library_id, std::string_view relative_path) {
  return stable_id(kAssetIdPrefix, join_key({library_id, relative_path}));
}

std::string location_id(std::string_view library_id, std::string_view path) {
  return stable_id(kLocationIdPrefix, join_key({library_id, path}));
}

std::string error_id(std::string_view library_id, std::string_view asset_id, std::string_view path,
                     std::string_view stage, std::string_view error_kind) {
  return stable_id(kErrorIdPrefix, join_key({library_id, asset_id, path, stage, error_kind}));
}

std::string watch_id(std::string_view library_id, std::string_view path,
                     std::string_view event_kind) {
  return stable_id(kWatchIdPrefix, join_key({library_id, path, event_kind}));
}

std::string recent_search_id(std::string_view search_type,
                             const std::optional<std::string>& query_text,
                             const std::optional<std::string>& reference_image_path) {
  return stable_id(kRecentSearchIdPrefix,
                   join_key({search_type, trimmed_or_empty(query_text),
                             trimmed_or_empty(reference_image_path)}));
}

std::string scan_job_id(std::string_view library_id) {
  // load_libraries spells this prefix out in its SQL as 'scan-' || l.id, so both have to change
  // together or folders lose their job status.
  return "scan-" + std::string(library_id);
}

std::string embedding_job_id(std::string_view asset_id, std::string_view profile_id,
                             std::string_view model_version, std::string_view modality) {
  return "embedding:" + vector_store_id(asset_id, profile_id, model_version, modality);
}

std::string embedding_job_type(std::string_view modality) {
  return "embedding_" + std::string(modality);
}

std::string vector_store_id(std::string_view asset_id, std::string_view profile_id,
                            std::string_view model_version, std::string_view modality) {
  return join_key({asset_id, profile_id, model_version, modality});
}

std::string job_error_entry_id(std::string_view job_id) { return "job:" + std::string(job_id); }

std::string thumbnail_error_entry_id(std::string_view asset_id) {
  return "thumbnail:" + std::string(asset_id);
}

}  // namespace quistal::db
