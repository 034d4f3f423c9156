#include "catalog/ids.h"

#include <array>

namespace quistal::db {
namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0 when it is ill-formed.
// When ill-formed, `maximal_subpart` is the length of the longest prefix that could still have
// begun a well-formed sequence (at least 1), which becomes a single U+FFFD.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t& maximal_subpart) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  maximal_subpart = 1;
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= bytes.size()) return 0;
    const unsigned char next = byte(i);
    const unsigned char lo = i == 1 ? low : 0x80;
    const unsigned char hi = i == 1 ? high : 0xBF;
    if (next < lo || next > hi) return 0;
    maximal_subpart = i + 1;
  }
  return length;
}

// Decodes the well-formed sequence of `length` bytes at the start of `bytes`.
char32_t decode(std::string_view bytes, std::size_t length) {
  const auto byte = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[i])); };
  switch (length) {
    case 1:
      return byte(0);
    case 2:
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    default:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
             (byte(3) & 0x3F);
  }
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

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

std::string trimmed_or_empty(const std::optional<std::string>& text) {
  if (!text) return {};
  return std::string(trim_unicode_whitespace(*text));
}

}  // namespace

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = kFnvOffsetBasis;
  for (char c : bytes) {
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
  for (int i = 15; i >= 0; --i) {
    digits[static_cast<std::size_t>(i)] = kHex[hash & 0xF];
    hash >>= 4;
  }
  return id + digits;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t subpart = 0;
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence_length(bytes, subpart);
    if (length == 0) return false;
    bytes.remove_prefix(length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t subpart = 0;
  while (!bytes.empty()) {
    const std::size_t length = utf8_sequence_length(bytes, subpart);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      bytes.remove_prefix(subpart);
    } else {
      text.append(bytes.substr(0, length));
      bytes.remove_prefix(length);
    }
  }
  return text;
}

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
    const std::size_t length = utf8_sequence_length(text, subpart);
    if (length == 0 || !is_unicode_whitespace(decode(text, length))) break;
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
    const std::size_t length = utf8_sequence_length(last, subpart);
    if (length != last.size() || !is_unicode_whitespace(decode(last, length))) break;
    text.remove_suffix(length);
  }
  return text;
}

std::string library_path_key(std::string_view folder) {
  std::string_view key = trim_unicode_whitespace(folder);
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
