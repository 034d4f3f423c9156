/*
 * Compiles patterns with Oniguruma and lists their matches in UTF-8 text as byte ranges. Creation
 * runs the one-time library setup first, then gives the compiled regex to a shared holder that
 * frees it when the last copy goes. A search only reads that holder and keeps its match region
 * local to the call. Library error codes come back as text in the unexpected result.
 */
#include "platform/tokenizer/onig_regex.h"

#include "platform/tokenizer/unicode_text.h"

#include <oniguruma.h>

#include <algorithm>

#include <mutex>

namespace quistal::tokenizer {
namespace {

// Only compile errors come with an OnigErrorInfo, which lets the message quote the part of the
// pattern at fault; search errors pass null and take the shorter call.
std::string error_text(int code, OnigErrorInfo* info) {
  UChar buffer[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int length = info ? onig_error_code_to_str(buffer, code, info) : onig_error_code_to_str(buffer, code);
  return std::string(reinterpret_cast<const char*>(buffer), length > 0 ? static_cast<std::size_t>(length) : 0);
}

// Threads that create their first pattern at the same time wait here until the library is
// initialised.
void initialize_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// The 1 makes Oniguruma free the region struct itself as well as its arrays.
struct RegionDeleter {
  void operator()(OnigRegion* region) const { onig_region_free(region, 1); }
};

}  // namespace

// Sole owner of the regex_t. Copying is deleted because a second destructor would free the same
// regex again.
struct OnigRegex::Compiled {
  explicit Compiled(regex_t* compiled) : regex(compiled) {}
  ~Compiled() { onig_free(regex); }
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  regex_t* regex;
};

std::expected<OnigRegex, std::string> OnigRegex::create(std::string_view pattern) {
  initialize_once();
  regex_t* compiled = nullptr;
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  // The default syntax (Oniguruma's own) and no options, as the reference compiles its patterns.
  const int code = onig_new(&compiled, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            OnigDefaultSyntax, &info);
  if (code != ONIG_NORMAL) {
    return std::unexpected("invalid regular expression \"" + std::string(pattern) + "\": " + error_text(code, &info));
  }
  return OnigRegex(std::make_shared<const Compiled>(compiled));
}

// The meta characters are all ASCII, so the bytes of a multi-byte UTF-8 character pass through
// unchanged. "a.b" becomes "a\.b".
std::string OnigRegex::escape(std::string_view literal) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$#&-~";
  std::string escaped;
  escaped.reserve(literal.size() * 2);
  for (char ch : literal) {
    if (kMeta.find(ch) != std::string_view::npos) escaped.push_back('\\');
    escaped.push_back(ch);
  }
  return escaped;
}

std::expected<std::vector<std::pair<std::size_t, std::size_t>>, std::string> OnigRegex::find_all(
    std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  std::unique_ptr<OnigRegion, RegionDeleter> region(onig_region_new());
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t search_from = 0;
  bool have_previous = false;
  std::size_t previous_end = 0;
  // The bound is inclusive so that an empty match at the very end is still found. "a*" on "baac"
  // gives (0,0), (1,3) and (4,4); the empty matches found again at 0, 3 and 4 touch the previous
  // end and are stepped over.
  while (search_from <= text.size()) {
    onig_region_clear(region.get());
    // The whole text is passed with a moving start, so look-behind and anchors still see what
    // precedes search_from.
    const int found =
        onig_search(compiled_->regex, begin, end, begin + search_from, end, region.get(), ONIG_OPTION_NONE);
    if (found == ONIG_MISMATCH) break;
    if (found < 0) return std::unexpected("regular expression search failed: " + error_text(found, nullptr));
    const auto match_begin = static_cast<std::size_t>(region->beg[0]);
    const auto match_end = static_cast<std::size_t>(region->end[0]);
    if (match_begin == match_end && have_previous && previous_end == match_end) {
      // Step over one character and search again.
      search_from += search_from < text.size()
                         ? std::min(text.size() - search_from,
                                    unicode::sequence_length(static_cast<unsigned char>(text[search_from])))
                         : 1;
      continue;
    }
    search_from = match_end;
    have_previous = true;
    previous_end = match_end;
    matches.emplace_back(match_begin, match_end);
  }
  return matches;
}

}  // namespace quistal::tokenizer
