// Byte-pair encoding: a piece starts as one symbol per character, then the pair with the best
// (lowest) merge rank is merged, leftmost first, until no listed pair remains.
#include "platform/tokenizer/models.h"
#include "platform/tokenizer/unicode_text.h"

#include <array>
#include <limits>
#include <queue>

namespace quistal::tokenizer {
namespace {

using Merge = MergeMap::Merge;

// A node of a doubly linked list kept in a vector: prev and next are indices into that vector, -1
// meaning no neighbour. Absorbed symbols stay in their slots, so the positions held in the merge
// queue remain valid.
struct Symbol {
  std::uint32_t id;
  std::int64_t prev;
  std::int64_t next;
  std::size_t length;  // bytes of the piece it covers; 0 once merged into its left neighbour
};

// The symbols of one piece. Calls go in the order add() for each symbol from left to right,
// merge_all() once, then append_ids().
class Word {
 public:
  // The length must be above 0, because append_ids() and merge_all() take a length of 0 to mean an
  // absorbed symbol.
  void add(std::uint32_t id, std::size_t length) {
    const auto index = static_cast<std::int64_t>(symbols_.size());
    if (!symbols_.empty()) symbols_.back().next = index;
    symbols_.push_back(Symbol{id, symbols_.empty() ? -1 : index - 1, -1, length});
  }

  // Queues each listed pair, then merges the best one and queues the pairs its new symbol forms.
  // Take a, b, c with (b, c) at rank 0 and (a, b) at rank 1: b becomes bc and c gets length 0. The
  // entry for (a, b) is then popped, finds a followed by bc, and is dropped unless that pair
  // merges to the same id. Entries are never removed early; they are checked when popped.
  void merge_all(const MergeMap& merges) {
    struct Candidate {
      std::uint32_t rank;
      std::size_t position;
      std::uint32_t new_id;
      // Used through std::greater, this puts the lowest rank on top of the queue and, among equal
      // ranks, the leftmost position.
      bool operator>(const Candidate& other) const {
        return rank != other.rank ? rank > other.rank : position > other.position;
      }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    const auto push_pair = [&](std::size_t position, std::uint32_t left, std::uint32_t right) {
      // Pairs without a merge rule never enter the queue, so an empty queue means that nothing is
      // left to merge.
      if (const Merge* merge = merges.find(left, right)) queue.push(Candidate{merge->rank, position, merge->new_id});
    };
    for (std::size_t i = 0; i + 1 < symbols_.size(); ++i) push_pair(i, symbols_[i].id, symbols_[i + 1].id);

    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      // The reference stays valid through the loop body, because merging never adds to or removes
      // from symbols_.
      Symbol& current = symbols_[top.position];
      // Length 0 means a left neighbour has absorbed this symbol; next of -1 means that it has
      // become the last one and has no partner.
      if (current.length == 0 || current.next == -1) continue;
      const auto next_position = static_cast<std::size_t>(current.next);
      const Symbol right = symbols_[next_position];
      // Skip entries made stale by an earlier merge.
      const Merge* merge = merges.find(current.id, right.id);
      // The pair standing here now must merge to the id the entry was queued for. Either side may
      // have changed since then, and applying the old id would produce a token that doesn't match
      // the text.
      if (merge == nullptr || merge->new_id != top.new_id) continue;

      // The left symbol takes over the merged id and the right one's bytes and link, so it keeps
      // its place in the text order.
      current.id = top.new_id;
      current.length += right.length;
      current.next = right.next;
      symbols_[next_position].length = 0;
      // The symbol after the absorbed one must point back to the survivor; otherwise a later merge
      // there would pair with a dead slot.
      if (right.next >= 0 && static_cast<std::size_t>(right.next) < symbols_.size()) {
        symbols_[static_cast<std::size_t>(right.next)].prev = static_cast<std::int64_t>(top.position);
      }
      // Only the two pairs touching the new symbol have changed, so only these are looked up
      // again, with the updated id.
      if (current.prev >= 0) {
        const auto previous = static_cast<std::size_t>(current.prev);
        push_pair(previous, symbols_[previous].id, current.id);
      }
      if (current.next >= 0 && static_cast<std::size_t>(current.next) < symbols_.size()) {
        push_pair(top.position, current.id, symbols_[static_cast<std::size_t>(current.next)].id);
      }
    }
  }

  // Walks the slots instead of the links. The order is still that of the text, since a merged
  // symbol sits in the slot of its leftmost part.
  void append_ids(std::vector<std::uint32_t>& ids) const {
    for (const Symbol& symbol : symbols_) {
      if (symbol.length != 0) ids.push_back(symbol.id);
    }
  }

 private:
  std::vector<Symbol> symbols_;
};

class BpeModel final : public Model {
 public:
  BpeModel(Vocabulary vocab, MergeMap merges, std::optional<std::string> unk_token,
           std::optional<std::string> prefix, std::optional<std::string> suffix, bool fuse_unk, bool byte_fallback,
           bool ignore_merges)
      : vocab_(std::move(vocab)),
        merges_(std::move(merges)),
        unk_token_(std::move(unk_token)),
        prefix_(std::move(prefix)),
        suffix_(std::move(suffix)),
        fuse_unk_(fuse_unk),
        byte_fallback_(byte_fallback),
        ignore_merges_(ignore_merges) {
    // Looks up the 256 byte tokens once, so that encoding needs no string formatting. It belongs
    // in the body, where vocab_ is already filled by the initialisers.
    for (unsigned b = 0; b < 256; ++b) byte_ids_[b] = token_to_id(byte_fallback_token(static_cast<unsigned char>(b)));
  }

  // Maps each character to a symbol, merges, and appends the result. Ids are appended only after
  // the last point of failure, so a failing piece leaves `ids` as it was.
  Result<void> tokenize(std::string_view piece, std::vector<std::uint32_t>& ids) const override {
    if (piece.empty()) return {};
    // The whole piece is looked up as it is, without prefix or suffix. When it isn't in the
    // vocabulary, the ordinary merging below still runs.
    if (ignore_merges_) {
      if (auto whole = token_to_id(piece)) {
        ids.push_back(*whole);
        return {};
      }
    }
    Word word;
    // The id and byte length of an unknown symbol not yet added to the word, held back so that the
    // next unknown character can extend it.
    std::optional<std::pair<std::uint32_t, std::size_t>> pending_unknown;
    std::string symbol;
    for (std::size_t pos = 0; pos < piece.size();) {
      const std::size_t begin = pos;
      (void)unicode::next_code_point(piece, pos);
      const std::size_t length = pos - begin;
      symbol.clear();
      // The prefix marks each character but the first, the suffix only the last. With "##" and
      // "</w>", the piece "ab" is looked up as "a" and "##b</w>"; a one-character piece gets the
      // suffix alone.
      if (begin > 0 && prefix_) symbol += *prefix_;
      symbol.append(piece, begin, length);
      if (pos == piece.size() && suffix_) symbol += *suffix_;

      if (auto id = token_to_id(symbol)) {
        // The held-back unknown stands before this character in the piece, so it has to enter the
        // word first.
        if (pending_unknown) {
          word.add(pending_unknown->first, pending_unknown->second);
          pending_unknown.reset();
        }
        word.add(*id, length);
        continue;
      }
      // All or nothing for a character: a two-byte one with bytes C3 and A9 needs both "<0xC3>"
      // and "<0xA9>". If one is missing, the character goes on to the unknown token.
      if (byte_fallback_ && all_bytes_known(symbol)) {
        for (char byte : symbol) word.add(*byte_ids_[static_cast<unsigned char>(byte)], 1);
        continue;
      }
      if (unk_token_) {
        // With fusing, two neighbouring unknown characters of two bytes each become one symbol of
        // length 4; without it they stay two symbols of length 2.
        if (pending_unknown && fuse_unk_) {
          pending_unknown->second += length;
          continue;
        }
        if (pending_unknown) word.add(pending_unknown->first, pending_unknown->second);
        auto unknown_id = token_to_id(*unk_token_);
        // The unknown token isn't checked at load time, so a vocabulary lacking it fails here, at
        // the first character that needs it.
        if (!unknown_id) return std::unexpected("unknown token \"" + *unk_token_ + "\" is not in the vocabulary");
        pending_unknown.emplace(*unknown_id, length);
      }
      // Without an unknown token a character outside the vocabulary is dropped.
    }
    if (pending_unknown) word.add(pending_unknown->first, pending_unknown->second);
    word.merge_all(merges_);
    word.append_ids(ids);
    return {};
  }

  std::optional<std::uint32_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }

  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  // A true answer is what lets tokenize() dereference the byte_ids_ entries without testing them.
  bool all_bytes_known(std::string_view symbol) const {
    for (char byte : symbol) {
      if (!byte_ids_[static_cast<unsigned char>(byte)]) return false;
    }
    return true;
  }

  Vocabulary vocab_;
  MergeMap merges_;
  std::optional<std::string> unk_token_;
  std::optional<std::string> prefix_;
  std::optional<std::string> suffix_;
  bool fuse_unk_;
  bool byte_fallback_;
  bool ignore_merges_;
  // Indexed by byte value; an entry is empty when the vocabulary has no token for that byte.
  std::array<std::optional<std::uint32_t>, 256> byte_ids_{};
};

// One merge rule: "left right" (the older form) or ["left", "right"]; nothing when malformed.
std::optional<std::pair<std::string_view, std::string_view>> read_merge(simdjson::dom::element element) {
  std::string_view line;
  if (element.get_string().get(line) == simdjson::SUCCESS) {
    const std::size_t space = line.find(' ');
    // Exactly one space is accepted: "a b" splits into "a" and "b", while "ab" and "a b c" are
    // malformed.
    if (space == std::string_view::npos || line.find(' ', space + 1) != std::string_view::npos) return std::nullopt;
    return std::pair{line.substr(0, space), line.substr(space + 1)};
  }
  simdjson::dom::array pair;
  if (element.get_array().get(pair) != simdjson::SUCCESS) return std::nullopt;
  std::string_view parts[2];
  std::size_t count = 0;
  for (simdjson::dom::element part : pair) {
    // The count is tested first, so a third element ends the function before it could be written
    // past parts[1].
    if (count == 2 || part.get_string().get(parts[count]) != simdjson::SUCCESS) return std::nullopt;
    ++count;
  }
  if (count != 2) return std::nullopt;
  return std::pair{parts[0], parts[1]};
}

}  // namespace

// Resolves each merge rule from token text to ids while loading, so that encoding compares
// integers only. The vocabulary must therefore be read before the merges, and may be moved into
// the model only after the last rule.
Result<std::unique_ptr<Model>> parse_bpe_model(const JsonNode& node) {
  auto vocab_node = node.required("vocab");
  if (!vocab_node) return std::unexpected(vocab_node.error());
  auto vocab = parse_vocabulary(*vocab_node);
  if (!vocab) return std::unexpected(vocab.error());
  auto merges_node = node.required("merges");
  if (!merges_node) return std::unexpected(merges_node.error());
  auto merge_list = merges_node->array();
  if (!merge_list) return std::unexpected(merge_list.error());

  auto unk_token = node.optional_string("unk_token");
  auto prefix = node.optional_string("continuing_subword_prefix");
  auto suffix = node.optional_string("end_of_word_suffix");
  auto fuse_unk = node.boolean_or("fuse_unk", false);
  auto byte_fallback = node.boolean_or("byte_fallback", false);
  auto ignore_merges = node.boolean_or("ignore_merges", false);
  if (!unk_token) return std::unexpected(unk_token.error());
  if (!prefix) return std::unexpected(prefix.error());
  if (!suffix) return std::unexpected(suffix.error());
  if (!fuse_unk) return std::unexpected(fuse_unk.error());
  if (!byte_fallback) return std::unexpected(byte_fallback.error());
  if (!ignore_merges) return std::unexpected(ignore_merges.error());
  // "dropout" only matters when training: encoding here is always the deterministic one.

  const std::size_t prefix_length = *prefix ? (*prefix)->size() : 0;
  if (merge_list->size() >= std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(merges_node->error("too many merges"));
  }
  MergeMap merges(merge_list->size());
  std::string merged;
  std::uint32_t rank = 0;
  std::size_t index = 0;
  for (simdjson::dom::element item : *merge_list) {
    std::string_view line;
    // A version line takes up an index but no rank. In ["#version: 0.2", "a b"], the merge "a b"
    // gets rank 0, while an error in it names entry [1], its real place in the list.
    if (item.get_string().get(line) == simdjson::SUCCESS && line.starts_with("#version")) {
      ++index;
      continue;
    }
    auto merge = read_merge(item);
    if (!merge) {
      return std::unexpected(
          merges_node->item(item, index).error("expected a merge as \"left right\" or [\"left\", \"right\"]"));
    }
    const auto& [left, right] = *merge;
    // Without this check, substr() below would throw for a right token shorter than the prefix.
    if (right.size() < prefix_length) {
      return std::unexpected(merges_node->item(item, index).error("token shorter than the continuing-subword prefix"));
    }
    merged.assign(left);
    // Only the right token loses its prefix, since it no longer starts a piece inside the merged
    // one: with "##", "a" and "##b" give "ab", and "##a" and "##b" give "##ab". The cut goes by
    // length alone and doesn't compare the characters.
    merged.append(right.substr(prefix_length));
    const auto left_id = vocab->find(left);
    const auto right_id = vocab->find(right);
    const auto merged_id = vocab->find(merged);
    if (!left_id || !right_id || !merged_id) {
      const std::string_view missing = !left_id ? left : !right_id ? right : std::string_view(merged);
      return std::unexpected(
          merges_node->item(item, index).error("token \"" + std::string(missing) + "\" is not in the vocabulary"));
    }
    merges.insert_or_assign(*left_id, *right_id, Merge{rank, *merged_id});
    ++rank;
    ++index;
  }
  return std::unique_ptr<Model>(std::make_unique<BpeModel>(std::move(*vocab), std::move(merges), std::move(*unk_token),
                                                           std::move(*prefix), std::move(*suffix), *fuse_unk,
                                                           *byte_fallback, *ignore_merges));
}

}  // namespace quistal::tokenizer
