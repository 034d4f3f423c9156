/*
 * Finds added tokens in text and cuts the text into pieces around them. parse_added_tokens reads
 * the list, and create gives each text an id and files its pattern under one of two matchers, raw
 * or normalised. extract_and_normalize then runs split twice, over the raw text and over each
 * normalised remainder, with find_matches choosing the cuts. A matcher's trie holds indices into
 * its ids, and those ids lead to the token's flags in tokens_by_id_, so the three must stay in
 * step.
 */
#include "platform/tokenizer/added_vocabulary.h"

#include "platform/tokenizer/unicode_text.h"

#include <algorithm>
#include <unordered_set>

namespace quistal::tokenizer {
namespace {

// Steps back over continuation bytes (10xxxxxx) to the lead byte, so that the last character is
// decoded whole.
bool ends_with_word_character(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return unicode::is_word_character(unicode::next_code_point(text, start));
}

bool starts_with_word_character(std::string_view text) {
  if (text.empty()) return false;
  std::size_t pos = 0;
  return unicode::is_word_character(unicode::next_code_point(text, pos));
}

}  // namespace

Result<std::vector<AddedToken>> parse_added_tokens(const JsonNode& node) {
  auto items = node.array();
  if (!items) return std::unexpected(items.error());
  std::vector<AddedToken> tokens;
  tokens.reserve(items->size());
  std::size_t index = 0;
  for (simdjson::dom::element element : *items) {
    const JsonNode item = node.item(element, index++);
    AddedToken token;
    // Only presence and type are checked here; the value is dropped because create assigns the
    // ids.
    if (auto id = item.required_unsigned("id"); !id) {
      return std::unexpected(id.error());
    }
    auto content = item.required_string("content");
    if (!content) return std::unexpected(content.error());
    token.content = std::string(*content);
    for (auto [key, field] : {std::pair{"single_word", &token.single_word}, std::pair{"lstrip", &token.lstrip},
                              std::pair{"rstrip", &token.rstrip}, std::pair{"normalized", &token.normalized},
                              std::pair{"special", &token.special}}) {
      auto value = item.required_boolean(key);
      if (!value) return std::unexpected(value.error());
      *field = *value;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

Result<AddedVocabulary> AddedVocabulary::create(const std::vector<AddedToken>& tokens, const Model& model,
                                                const Normalizer* normalizer) {
  AddedVocabulary vocabulary;
  // Special tokens are matched before the others.
  std::vector<const AddedToken*> specials;
  // Holds each text that any entry marks special. It keeps repeats out of `specials`, and below it
  // keeps the same text out of `others` even where an entry is not marked special.
  std::unordered_set<std::string> special_contents;
  for (const AddedToken& token : tokens) {
    if (token.special && !token.content.empty() && special_contents.insert(token.content).second) {
      specials.push_back(&token);
    }
  }
  std::vector<const AddedToken*> others;
  std::optional<std::uint32_t> highest_id;
  for (const AddedToken& token : tokens) {
    if (token.content.empty()) continue;
    std::optional<std::uint32_t> id = vocabulary.token_to_id(token.content);
    // A token listed again with the same settings changes nothing; with other settings it
    // replaces the earlier one under the same id.
    if (id && vocabulary.tokens_by_id_.at(*id) == token) continue;
    // Reached with an id already set when a token is listed again with other settings; that id is
    // kept and the model is not asked.
    if (!id) id = model.token_to_id(token.content);
    if (!id) {
      // The next id after the model's vocabulary and after every id handed out so far.
      const auto vocab_size = static_cast<std::uint32_t>(model.vocab_size());
      // With a vocabulary of 100, a token the model knows as 7 leaves the highest id at 7, so the
      // first unknown token gets 100 and the next 101.
      id = !highest_id ? vocab_size : (*highest_id >= vocab_size || vocab_size == 0) ? *highest_id + 1 : vocab_size;
    }
    highest_id = std::max(highest_id.value_or(0), *id);
    vocabulary.ids_.insert_or_assign(token.content, *id);
    vocabulary.tokens_by_id_.insert_or_assign(*id, token);
    if (!special_contents.contains(token.content)) others.push_back(&token);
  }

  // Order matters: the trie keeps the first value stored for a pattern, so a special token wins
  // over another whose text normalises to the same bytes.
  for (const std::vector<const AddedToken*>* list : {&specials, &others}) {
    for (const AddedToken* token : *list) {
      const std::uint32_t id = *vocabulary.token_to_id(token->content);
      Matcher& matcher = token->normalized ? vocabulary.normalized_ : vocabulary.raw_;
      std::string pattern = token->content;
      // The pattern must go through the same normaliser as the text it will be searched in, or the
      // two would not agree byte for byte.
      if (token->normalized && normalizer) {
        Piece piece{pattern, true, std::nullopt};
        if (auto done = normalizer->normalize(piece); !done) return std::unexpected(done.error());
        pattern = std::move(piece.text);
      }
      if (pattern.empty()) continue;
      // Of two tokens with the same text the first listed is the one found.
      matcher.trie.insert(pattern, static_cast<std::uint32_t>(matcher.ids.size()), true);
      // Added even when the trie kept an earlier value. That entry is then never looked up, but
      // the next index, taken from the size, still fits.
      matcher.ids.push_back(id);
    }
  }
  return vocabulary;
}

std::optional<std::uint32_t> AddedVocabulary::token_to_id(std::string_view content) const { return ids_.find(content); }

std::vector<AddedVocabulary::Match> AddedVocabulary::find_matches(std::string_view text,
                                                                  const Matcher& matcher) const {
  // Gives one empty match, which split drops, so empty text yields no pieces.
  if (text.empty()) return {Match{std::nullopt, 0, 0}};
  std::vector<Match> matches;
  std::size_t kept_until = 0;  // end of the last piece handed out
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto found = matcher.ids.empty() ? std::nullopt : matcher.trie.longest_prefix(text.substr(pos));
    if (!found) {
      ++pos;
      continue;
    }
    std::size_t start = pos;
    std::size_t stop = pos + found->first;
    pos = stop;  // the search resumes after the match, whether it is used or not
    const std::uint32_t id = matcher.ids[found->second];
    const AddedToken& token = tokens_by_id_.at(id);
    if (token.single_word) {
      const bool space_before = start == 0 || !ends_with_word_character(text.substr(0, start));
      const bool space_after = stop == text.size() || !starts_with_word_character(text.substr(stop));
      // A refused match leaves kept_until alone, so its text joins the next plain piece. With a
      // single-word token "ab", the text "abc ab" gives "abc " and then the token.
      if (!space_before || !space_after) continue;
    }
    if (token.lstrip) {
      std::size_t new_start = start;
      while (new_start > 0) {
        std::size_t previous = new_start - 1;
        while (previous > 0 && (static_cast<unsigned char>(text[previous]) & 0xC0) == 0x80) --previous;
        // A copy, because next_code_point moves the position it is given and `previous` is still
        // needed as the new start.
        std::size_t at = previous;
        if (!unicode::is_whitespace(unicode::next_code_point(text, at))) break;
        new_start = previous;
      }
      // White space already taken by the token before is not taken twice. In "<a> <b>", if <a>
      // strips right and <b> strips left, <a> ends at 4 and the start of <b> goes from 3 back up
      // to 4.
      start = std::max(new_start, kept_until);
    }
    if (token.rstrip) {
      while (stop < text.size()) {
        std::size_t next = stop;
        if (!unicode::is_whitespace(unicode::next_code_point(text, next))) break;
        stop = next;
      }
    }
    // The plain text between the last token and this one; nothing is added when they touch.
    if (kept_until < start) matches.push_back(Match{std::nullopt, kept_until, start});
    matches.push_back(Match{id, start, stop});
    kept_until = stop;
  }
  if (kept_until != text.size()) matches.push_back(Match{std::nullopt, kept_until, text.size()});
  return matches;
}

void AddedVocabulary::split(const Piece& piece, const Matcher& matcher, std::vector<Piece>& out) const {
  for (const Match& match : find_matches(piece.text, matcher)) {
    // Guards against empty ranges, such as the one returned for empty text.
    if (match.begin >= match.end) continue;
    // Only a piece at offset 0 of a parent that itself began the text keeps the start mark; in
    // "<s>hi" with <s> as a token, "hi" does not have it.
    out.push_back(Piece{piece.text.substr(match.begin, match.end - match.begin),
                        piece.at_text_start && match.begin == 0, match.id});
  }
}

Result<std::vector<Piece>> AddedVocabulary::extract_and_normalize(std::string_view text,
                                                                  const Normalizer* normalizer) const {
  std::vector<Piece> raw_parts;
  split(Piece{std::string(text), true, std::nullopt}, raw_, raw_parts);
  std::vector<Piece> pieces;
  pieces.reserve(raw_parts.size());
  for (Piece& part : raw_parts) {
    // Tokens found in the raw text are finished: they skip the normaliser and the second search,
    // which could otherwise alter or cut them.
    if (part.token) {
      pieces.push_back(std::move(part));
      continue;
    }
    if (normalizer) {
      if (auto done = normalizer->normalize(part); !done) return std::unexpected(done.error());
    }
    // Offsets in this search refer to the normalised text of the part, not to the caller's text.
    split(part, normalized_, pieces);
  }
  return pieces;
}

}  // namespace quistal::tokenizer
