// Differential tests: every tokenizer under test encodes every corpus text to exactly the ids
// the reference implementation gives (see tests/tokenizer-oracle).
#include "oracle_expectations.h"
#include "platform/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

namespace quistal::tokenizer {
namespace {

using testing::describe_ids;
using testing::describe_text;
using testing::Ids;
using testing::OracleCase;
using testing::oracle_expectations;

// The real files of the model families.
const std::vector<std::string> kRealTokenizers = {"gemma3", "bert", "clip", "unigram_precompiled"};

// The same vocabularies with the components, set-ups and failures the real files don't show.
const std::vector<std::string> kVariants = {
    "bert_sequence", "bert_whitespace", "whitespace_marks", "bert_declared_limits", "bert_batch_longest", "bert_only_second",
    "wordpiece_missing_unknown", "split_Removed", "split_Removed_inverted", "split_Isolated",
    "split_Isolated_inverted", "split_MergedWithPrevious", "split_MergedWithPrevious_inverted",
    "split_MergedWithNext", "split_MergedWithNext_inverted", "split_Contiguous", "split_Contiguous_inverted",
    "punctuation_Removed", "punctuation_Isolated", "punctuation_MergedWithPrevious", "punctuation_MergedWithNext",
    "punctuation_Contiguous", "gpt2", "roberta", "bpe_ignore_merges", "normalizer_NFC", "normalizer_NFD",
    "normalizer_NFKC", "normalizer_NFKD", "bpe_byte_fallback", "bpe_fused_unk", "bpe_unfused_unk",
    "bpe_without_unk", "bpe_unknown_not_in_vocab", "unigram_metaspace_first", "unigram_byte_fallback",
    "unigram_legacy_metaspace", "unigram_without_unknown", "unigram_never_prepend", "unigram_crafted",
    "bpe_subword_prefix"};

// Throws where a test would assert, because the ASSERT macros need a function returning void and
// there is no reference to return on failure. GoogleTest reports the exception as a failure of the
// running test.
const OracleCase& oracle_case(const std::string& name) {
  const auto& expectations = oracle_expectations();
  if (!expectations) throw std::runtime_error(expectations.error());
  const OracleCase* found = expectations->find(name);
  if (found == nullptr) throw std::runtime_error("the oracle has no tokenizer named " + name);
  return *found;
}

// The error text is dropped on purpose: the oracle records just that the reference failed, so
// failure is all that can be compared.
std::optional<Ids> encode(const Tokenizer& tokenizer, const std::string& text) {
  auto ids = tokenizer.encode(text);
  if (!ids) return std::nullopt;
  return std::move(*ids);
}

// Compares the encodings of all corpus texts; reports every text that differs.
void expect_encodings(const Tokenizer& tokenizer, const std::vector<std::optional<Ids>>& expected) {
  // Reads the expectations without a check, so callers must have made sure that they loaded, as
  // OracleTest::SetUp and oracle_case do.
  const auto& texts = oracle_expectations()->texts;
  // Guards expected[i] below. A failed ASSERT leaves this function but not the calling test.
  ASSERT_EQ(texts.size(), expected.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::optional<Ids> actual = encode(tokenizer, texts[i]);
    // Two empty optionals are equal, so a text the reference cannot encode has to fail here as
    // well.
    EXPECT_EQ(actual, expected[i]) << "text " << describe_text(texts[i]) << "\n  reference: "
                                   << describe_ids(expected[i]) << "\n  ours:      " << describe_ids(actual);
  }
}

// Loads the tokenizer named by the test parameter afresh for each test, so settings changed by one
// test do not reach another. If an ASSERT in SetUp fails, GoogleTest skips the test body, which is
// why the bodies use oracle_ and tokenizer_ unchecked.
class OracleTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const auto& expectations = oracle_expectations();
    ASSERT_TRUE(expectations.has_value()) << expectations.error();
    // Points into the process-wide expectations, which outlive the fixture; nothing is copied or
    // owned.
    oracle_ = &oracle_case(GetParam());
    auto loaded = Tokenizer::from_file(oracle_->path);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    tokenizer_.emplace(std::move(*loaded));
  }

  const OracleCase* oracle_ = nullptr;
  std::optional<Tokenizer> tokenizer_;
};

// Sets neither truncation nor padding, so the limits that a tokenizer file declares itself take
// effect.
TEST_P(OracleTest, EncodesEveryTextAsTheReference) { expect_encodings(*tokenizer_, oracle_->ids); }

TEST_P(OracleTest, LooksUpTokenIdsAsTheReference) {
  for (const auto& probe : oracle_->tokens) {
    // Both sides are optional, so a token unknown to the reference must be unknown here too.
    EXPECT_EQ(tokenizer_->token_to_id(probe.token), probe.id) << "token \"" << probe.token << "\"";
  }
}

// The tokenizer name becomes part of the test name, where GoogleTest accepts just letters, digits
// and underscores; new entries have to keep to that.
INSTANTIATE_TEST_SUITE_P(RealFiles, OracleTest, ::testing::ValuesIn(kRealTokenizers),
                         [](const auto& info) { return info.param; });
INSTANTIATE_TEST_SUITE_P(Variants, OracleTest, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return info.param; });

// The text encoder's set-up: truncation to max_length (longest first, right, stride 0) and
// fixed padding on the right with "<pad>", its id from the vocabulary or 0.
class TextEncoderSetUpTest : public OracleTest {};

TEST_P(TextEncoderSetUpTest, TruncatesAndPadsAsTheReference) {
  // Without this check, a case with no configured runs would pass without comparing anything.
  ASSERT_FALSE(oracle_->configured.empty());
  const std::uint32_t pad_id = tokenizer_->token_to_id("<pad>").value_or(0);
  EXPECT_EQ(pad_id, oracle_->pad_id);
  for (const auto& run : oracle_->configured) {
    SCOPED_TRACE("max_length " + std::to_string(run.max_length));
    // The same tokenizer is used for all runs, so both settings are replaced before encoding;
    // otherwise the limits of the run before would still apply.
    ASSERT_TRUE(tokenizer_->set_truncation(Truncation{run.max_length, TruncationStrategy::longest_first, Side::right, 0}));
    tokenizer_->set_padding(Padding{run.max_length, Side::right, std::nullopt, pad_id, 0, "<pad>"});
    expect_encodings(*tokenizer_, run.ids);
  }
}

INSTANTIATE_TEST_SUITE_P(Configured, TextEncoderSetUpTest,
                         ::testing::Values("gemma3", "bert", "clip", "unigram_precompiled", "gpt2",
                                           "unigram_byte_fallback", "bert_sequence"),
                         [](const auto& info) { return info.param; });

// Looks from the oracle to the lists above. The other direction needs no test, as a listed name
// that the oracle lacks makes oracle_case throw in SetUp.
TEST(OracleCorpus, EveryTokenizerOfTheOracleIsTested) {
  const auto& expectations = oracle_expectations();
  ASSERT_TRUE(expectations.has_value()) << expectations.error();
  std::vector<std::string> tested = kRealTokenizers;
  tested.insert(tested.end(), kVariants.begin(), kVariants.end());
  for (const OracleCase& oracle_case : expectations->cases) {
    EXPECT_NE(std::find(tested.begin(), tested.end(), oracle_case.name), tested.end())
        << oracle_case.name << " is described by the oracle but not tested";
  }
}

TEST(OracleConcurrency, OneTokenizerEncodesOnSeveralThreadsAtOnce) {
  const OracleCase& bert = oracle_case("bert_sequence");
  auto tokenizer = Tokenizer::from_file(bert.path);
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  const auto& texts = oracle_expectations()->texts;
  // Sized before the threads start, so the vectors do not move while each thread appends to its
  // own. That keeps the results free of locks, and the tokenizer is the object under shared use.
  std::vector<std::vector<std::optional<Ids>>> results(4);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) {
        for (const std::string& text : texts) result.push_back(encode(*tokenizer, text));
      }
    });
  }
  // The results may be read only after the join; the comparisons therefore come after it and not
  // inside the threads.
  for (std::thread& thread : threads) thread.join();
  for (const auto& result : results) {
    ASSERT_EQ(result.size(), texts.size() * 5);
    for (std::size_t i = 0; i < result.size(); ++i) {
      // Each thread goes through the corpus five times in order, so the remainder finds the text:
      // with 10 texts, result 23 is text 3 of the third round.
      EXPECT_EQ(result[i], bert.ids[i % texts.size()]) << describe_text(texts[i % texts.size()]);
    }
  }
}

// Arbitrary bytes (ill-formed UTF-8, control characters, stray marks) always encode.
TEST(ArbitraryInput, RandomBytesEncodeWithEveryComponent) {
  // The fixed seed repeats the same samples on each run. The standard fixes the output of mt19937
  // but not that of the distributions, so the remainder is used in their place.
  std::mt19937 random(20240601);
  // The explicit length of 12 keeps the zero byte and the 0x7F after it; a plain conversion would
  // stop at the zero. Bytes are drawn singly from the multi-byte characters, which tears them
  // apart and yields ill-formed sequences.
  const std::string alphabet = std::string("aZ09 .,'\t\n\x00\x7f", 12) + "\xc3\xa9\xe4\xb8\x80\xf0\x9f\x98\x80\xcc\x81\xef\xbd\xb6\xff\x80";
  std::vector<std::string> samples;
  for (int i = 0; i < 300; ++i) {
    std::string sample;
    // Lengths run from 0 to 63, so an empty text can occur.
    const int length = static_cast<int>(random() % 64);
    for (int j = 0; j < length; ++j) sample.push_back(alphabet[random() % alphabet.size()]);
    samples.push_back(std::move(sample));
  }
  for (const std::string name : {"gemma3", "bert", "clip", "unigram_precompiled", "gpt2", "bert_sequence",
                                 "unigram_metaspace_first", "bpe_byte_fallback", "whitespace_marks"}) {
    SCOPED_TRACE(name);
    auto tokenizer = Tokenizer::from_file(oracle_case(name).path);
    ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
    for (const std::string& sample : samples) {
      auto ids = tokenizer->encode(sample);
      // The streamed part is evaluated just when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(ids.has_value()) << describe_text(sample) << ": " << ids.error();
    }
  }
}

}  // namespace
}  // namespace quistal::tokenizer
