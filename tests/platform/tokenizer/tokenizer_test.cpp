// Loading failures, robustness against damaged files, and the configuration interface. What
// each tokenizer encodes is checked against the reference in tokenizer_oracle_test.cpp.
#include "platform/tokenizer/tokenizer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace quistal::tokenizer {
namespace {

// A small document that uses one component of most kinds.
constexpr std::string_view kValidDocument = R"({
  "version": "1.0",
  "truncation": null,
  "padding": null,
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 1, "content": "[UNK]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 2, "content": "[CLS]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 3, "content": "[SEP]", "single_word": false, "lstrip": false, "rstrip": false, "normalized": false, "special": true},
    {"id": 9, "content": "<x>", "single_word": true, "lstrip": true, "rstrip": false, "normalized": true, "special": false}
  ],
  "normalizer": {"type": "Sequence", "normalizers": [
    {"type": "NFKC"}, {"type": "Lowercase"}, {"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "}]},
  "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
    {"type": "WhitespaceSplit"}, {"type": "Punctuation", "behavior": "Isolated"}, {"type": "Digits", "individual_digits": true}]},
  "post_processor": {"type": "TemplateProcessing",
    "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
               {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
    "pair": [],
    "special_tokens": {"[CLS]": {"id": "[CLS]", "ids": [2], "tokens": ["[CLS]"]},
                       "[SEP]": {"id": "[SEP]", "ids": [3], "tokens": ["[SEP]"]}}},
  "decoder": null,
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "a": 4, "cat": 5, "##s": 6, "photo": 7,
                      "of": 8, "1": 9, "2": 10, "!": 11}}
})";

// Replaces the first occurrence of `from`. A fragment that is no longer found fails the test,
// since the unchanged document would otherwise load and hide the real reason. Callers therefore
// have to keep their fragments in step with kValidDocument, spaces included.
std::string with(std::string_view document, std::string_view from, std::string_view to) {
  std::string result(document);
  const std::size_t at = result.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) result.replace(at, from.size(), to);
  return result;
}

// Builds a document with nothing but a model, so that the error under test cannot come from
// another section.
std::string with_model(std::string_view model) {
  return R"({"model": )" + std::string(model) + "}";
}

// Reports the loader's message first and then aborts, because there is no Tokenizer to return and
// the callers use the result at once. Meant for documents that have to load; tests of failures
// call from_json themselves.
Tokenizer load(std::string_view document) {
  auto tokenizer = Tokenizer::from_json(document);
  EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error();
  if (!tokenizer) std::abort();
  return std::move(*tokenizer);
}

std::vector<std::uint32_t> encode(const Tokenizer& tokenizer, std::string_view text) {
  auto ids = tokenizer.encode(text);
  EXPECT_TRUE(ids.has_value()) << ids.error();
  // Falls back to an empty list on failure, so the caller's comparison still runs and the test
  // goes on after the reported error.
  return ids.value_or(std::vector<std::uint32_t>{});
}

TEST(TokenizerLoading, ValidDocumentLoadsAndEncodes) {
  const Tokenizer tokenizer = load(kValidDocument);
  // Lowercasing comes first, then the split into a, photo, of, cats, 1, 2 and !. WordPiece cuts
  // "cats" into "cat" (5) and "##s" (6), "12" falls into single digits (9 and 10), and the
  // template puts [CLS] (2) in front and [SEP] (3) behind.
  EXPECT_EQ(encode(tokenizer, "A PHOTO of cats 12!"), (std::vector<std::uint32_t>{2, 4, 7, 8, 5, 6, 9, 10, 11, 3}));
}

// One document that must be refused. The name becomes part of the test name, so it has to consist
// of letters, digits and underscores, and expected_error is a part of the message, not the whole.
struct BadDocument {
  const char* name;
  std::string document;
  std::string expected_error;
};

class BadDocumentTest : public ::testing::TestWithParam<BadDocument> {};

TEST_P(BadDocumentTest, FailsToLoadWithAMessageNamingTheProblem) {
  const auto tokenizer = Tokenizer::from_json(GetParam().document);
  ASSERT_FALSE(tokenizer.has_value());
  // Searching for a part lets the message carry more detail, such as the place in the document or
  // the regex library's own reason.
  EXPECT_NE(tokenizer.error().find(GetParam().expected_error), std::string::npos)
      << "error: " << tokenizer.error() << "\nexpected to contain: " << GetParam().expected_error;
}

// Left open after "merges", so each case adds its list of merges and the closing brace. Since "ab"
// is the one joined token in the vocabulary, merging b with a is refused because "ba" does not
// exist.
const std::string kBpeHead = R"({"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2}, "merges": )";
// Also left open, so that further fields can follow. The two pieces have the ids 0 and 1, which
// makes an unk_id of 2 the first one out of range.
const std::string kUnigramHead = R"({"type": "Unigram", "vocab": [["a", -1.0], ["b", -2.0]])";

// The cases either change one fragment of kValidDocument or give a minimal model, so that a single
// problem is left to report. Indexes in the messages count from 0: added_tokens[4] is "<x>" and
// single[2] is the closing [SEP]. MalformedMerge starts with a good merge, so that the expected
// merges[1] proves that the index is counted and not fixed.
INSTANTIATE_TEST_SUITE_P(
    Documents, BadDocumentTest,
    ::testing::Values(
        BadDocument{"NotJson", "{\"model\": ", "not valid JSON"},
        BadDocument{"NotAnObject", "[1, 2]", "the document is not a JSON object"},
        BadDocument{"WithoutModel", R"({"normalizer": null})", "missing \"model\""},
        BadDocument{"UnsupportedModel", with_model(R"({"type": "WordLevel", "vocab": {}, "unk_token": "a"})"),
                    "model: unsupported model type \"WordLevel\""},
        BadDocument{"ModelOfUnknownShape", with_model(R"({"vocab": {"a": 0}})"), "cannot tell the model's type"},
        BadDocument{"UnsupportedNormalizer", with(kValidDocument, R"({"type": "NFKC"})", R"({"type": "Nmt"})"),
                    "normalizer.normalizers[0]: unsupported normalizer type \"Nmt\""},
        BadDocument{"NormalizerTypeNotAString", with(kValidDocument, R"({"type": "NFKC"})", R"({"type": 5})"),
                    "normalizer.normalizers[0].type: expected a string"},
        BadDocument{"UnsupportedPreTokenizer",
                    with(kValidDocument, R"({"type": "WhitespaceSplit"})", R"({"type": "UnicodeScripts"})"),
                    "pre_tokenizer.pretokenizers[0]: unsupported pre-tokenizer type \"UnicodeScripts\""},
        BadDocument{"UnsupportedPostProcessor", with(kValidDocument, R"("TemplateProcessing")", R"("Weird")"),
                    "post_processor: unsupported post-processor type \"Weird\""},
        BadDocument{"InvalidRegex", with(kValidDocument, R"({"Regex": "\\s+"})", R"({"Regex": "(a"})"),
                    "normalizer.normalizers[2].pattern: invalid regular expression \"(a\""},
        BadDocument{"PatternOfNeitherKind", with(kValidDocument, R"({"Regex": "\\s+"})", R"({"Glob": "*"})"),
                    "expected {\"String\": ...} or {\"Regex\": ...}"},
        BadDocument{"UnknownSplitBehavior", with(kValidDocument, R"("behavior": "Isolated")", R"("behavior": "Sideways")"),
                    "unknown split behavior \"Sideways\""},
        BadDocument{"MergeOfUnknownToken", with_model(kBpeHead + R"(["a c"]})"),
                    "model.merges[0]: token \"c\" is not in the vocabulary"},
        BadDocument{"MergeWhoseResultIsUnknown", with_model(kBpeHead + R"(["b a"]})"),
                    "model.merges[0]: token \"ba\" is not in the vocabulary"},
        BadDocument{"MalformedMerge", with_model(kBpeHead + R"(["a b", "a b ab"]})"), "model.merges[1]: expected a merge"},
        BadDocument{"MergePairOfThree", with_model(kBpeHead + R"([["a", "b", "c"]]})"), "model.merges[0]: expected a merge"},
        BadDocument{"BpeWithoutMerges", with_model(R"({"type": "BPE", "vocab": {"a": 0}})"), "model: missing \"merges\""},
        BadDocument{"VocabularyIdNotANumber", with_model(R"({"type": "WordPiece", "vocab": {"a": "x"}})"),
                    "model.vocab: the id of \"a\" is not a 32-bit unsigned integer"},
        BadDocument{"NegativeVocabularyId", with_model(R"({"type": "WordPiece", "vocab": {"a": -1}})"),
                    "the id of \"a\" is not a 32-bit unsigned integer"},
        BadDocument{"UnigramUnknownIdOutside", with_model(kUnigramHead + R"(, "unk_id": 2})"),
                    "model: \"unk_id\" is not in the vocabulary"},
        BadDocument{"UnigramMalformedPiece", with_model(R"({"type": "Unigram", "vocab": [["a", -1], ["b"]]})"),
                    "model.vocab[1]: expected [\"piece\", score]"},
        BadDocument{"AddedTokenWithoutSpecialFlag", with(kValidDocument, R"("normalized": true, "special": false)", R"("normalized": true)"),
                    "added_tokens[4]: missing \"special\""},
        BadDocument{"TemplateWithUndeclaredToken",
                    with(kValidDocument, R"({"SpecialToken": {"id": "[SEP]", "type_id": 0}}],)",
                         R"({"SpecialToken": {"id": "[END]", "type_id": 0}}],)"),
                    "post_processor.single[2].SpecialToken: special token \"[END]\" is not in special_tokens"},
        BadDocument{"SingleTemplateWithSecondSequence",
                    with(kValidDocument, R"({"Sequence": {"id": "A", "type_id": 0}})", R"({"Sequence": {"id": "B", "type_id": 0}})"),
                    "a single-text template can only hold sequence A"},
        BadDocument{"PrecompiledNotBase64",
                    with(kValidDocument, R"({"type": "NFKC"})", R"({"type": "Precompiled", "precompiled_charsmap": "*!"})"),
                    "precompiled_charsmap is not valid base64"},
        BadDocument{"PrecompiledTooShort",
                    with(kValidDocument, R"({"type": "NFKC"})", R"({"type": "Precompiled", "precompiled_charsmap": "AAA="})"),
                    "precompiled_charsmap is too short"},
        BadDocument{"PrecompiledTrieLargerThanTheMap",
                    with(kValidDocument, R"({"type": "NFKC"})", R"({"type": "Precompiled", "precompiled_charsmap": "/wAAAAAAAAA="})"),
                    "precompiled_charsmap has an invalid trie size"},
        BadDocument{"MetaspaceReplacementOfTwoCharacters",
                    with(kValidDocument, R"({"type": "WhitespaceSplit"})", R"({"type": "Metaspace", "replacement": "__"})"),
                    "\"replacement\" must be a single character"},
        BadDocument{"MetaspaceSchemeContradictingPrefixFlag",
                    with(kValidDocument, R"({"type": "WhitespaceSplit"})",
                         R"({"type": "Metaspace", "replacement": "_", "add_prefix_space": false, "prepend_scheme": "always"})"),
                    "add_prefix_space does not match declared prepend_scheme"},
        BadDocument{"UnknownTruncationStrategy",
                    with(kValidDocument, R"("truncation": null)", R"("truncation": {"max_length": 4, "strategy": "Middle"})"),
                    "truncation: unknown truncation strategy \"Middle\""},
        BadDocument{"UnknownPaddingStrategy",
                    with(kValidDocument, R"("padding": null)", R"("padding": {"strategy": "Longest"})"),
                    "padding.strategy: unknown padding strategy \"Longest\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Every prefix of a document, and the document with single bytes replaced, either loads or
// fails with a message; anything that loads encodes without crashing.
TEST(TokenizerLoading, DamagedDocumentsNeverCrash) {
  const std::string document(kValidDocument);
  // Loading and failing are both accepted, as many damaged documents are still valid. What counts
  // as a failure is a crash, an escaping exception or an error without text.
  const auto exercise = [](const std::string& text) {
    auto tokenizer = Tokenizer::from_json(text);
    if (!tokenizer) {
      EXPECT_FALSE(tokenizer.error().empty());
      return;
    }
    // The samples are an empty text, ordinary words with digits, the added token together with
    // ill-formed bytes, and spaces alone. The result is discarded because a damaged but loadable
    // document may well refuse to encode.
    for (std::string_view sample : {"", "A photo of 12 cats!", "<x> a<x> \xff\xfe", "   "}) (void)tokenizer->encode(sample);
  };
  // Stops one short of the full length, since the whole document is covered by
  // ValidDocumentLoadsAndEncodes.
  for (std::size_t length = 0; length < document.size(); ++length) exercise(document.substr(0, length));
  for (std::size_t at = 0; at < document.size(); ++at) {
    // The quote, brace and backslash upset the JSON structure. "0" and "x" can leave it valid
    // while changing ids, names or types, which takes the damage past the JSON parser into the
    // loader's own checks. Where the byte already equals the replacement, the document stays
    // intact and has to load.
    for (char replacement : {'"', '0', '}', 'x', '\\'}) {
      std::string damaged = document;
      damaged[at] = replacement;
      exercise(damaged);
    }
  }
}

// Gives each test a folder of its own on disk, made in SetUp and removed with its contents in
// TearDown, so tests need not clean up what they write.
class TokenizerFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = std::filesystem::temp_directory_path() / ("quistal-tokenizer-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path write(const std::string& name, std::string_view content) {
    const auto path = folder_ / name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file, so the content is on disk before the path is handed to from_file. Binary mode stops
    // newline translation.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::filesystem::path folder_;
};

TEST_F(TokenizerFileTest, LoadsAFile) {
  auto tokenizer = Tokenizer::from_file(write("tokenizer.json", kValidDocument));
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error();
  EXPECT_EQ(tokenizer->token_to_id("photo"), 7u);
}

TEST_F(TokenizerFileTest, MissingFileFailsWithThePathAndTheSystemReason) {
  const auto path = folder_ / "absent.json";
  auto tokenizer = Tokenizer::from_file(path);
  ASSERT_FALSE(tokenizer.has_value());
  // The whole message is compared, so the path appears once and the reason is the system's own
  // text for a missing file.
  EXPECT_EQ(tokenizer.error(), "cannot open " + path.string() + ": No such file or directory");
}

TEST_F(TokenizerFileTest, FolderFailsToLoad) {
  auto tokenizer = Tokenizer::from_file(folder_);
  ASSERT_FALSE(tokenizer.has_value());
  // On Linux a folder can be opened for reading and fails just when it is read, so the reason may
  // differ from that of a missing file; the test asks for nothing but the path.
  EXPECT_NE(tokenizer.error().find(folder_.string()), std::string::npos) << tokenizer.error();
}

TEST_F(TokenizerFileTest, MalformedFileErrorNamesTheFile) {
  const auto path = write("tokenizer.json", with(kValidDocument, R"("type": "NFKC")", R"("type": "Nmt")"));
  auto tokenizer = Tokenizer::from_file(path);
  ASSERT_FALSE(tokenizer.has_value());
  // The part after the path is the message that from_json gives for the same damage (see the
  // UnsupportedNormalizer case); from_file puts the path in front.
  EXPECT_EQ(tokenizer.error(), path.string() + ": normalizer.normalizers[0]: unsupported normalizer type \"Nmt\"");
}

TEST(TokenizerConfiguration, DeclaredTruncationAndPaddingApplyUntilReplaced) {
  // The inner call edits "truncation" and the outer one edits "padding" in its result, so both
  // settings are declared in one document.
  const std::string declared =
      with(with(kValidDocument, R"("truncation": null)",
                R"("truncation": {"direction": "Right", "max_length": 4, "strategy": "LongestFirst", "stride": 0})"),
           R"("padding": null)",
           R"("padding": {"strategy": {"Fixed": 6}, "direction": "Right", "pad_to_multiple_of": null, "pad_id": 0, "pad_type_id": 0, "pad_token": "[PAD]"})");
  Tokenizer tokenizer = load(declared);
  // Untruncated, the text gives seven ids: 2 4 7 8 4 5 3. The limit of 4 includes [CLS] and [SEP],
  // which leaves room for two ids of text (4 and 7), and padding then adds two zeros to reach 6.
  EXPECT_EQ(encode(tokenizer, "a photo of a cat"), (std::vector<std::uint32_t>{2, 4, 7, 3, 0, 0}));

  ASSERT_TRUE(tokenizer.set_truncation(Truncation{5, TruncationStrategy::longest_first, Side::right, 0}));
  tokenizer.set_padding(Padding{7, Side::right, std::nullopt, 1, 0, "[UNK]"});
  // A limit of 5 leaves room for three ids of text, 4 7 8, and two pads bring the list to 7. The
  // pad id is now 1, which shows that the declared padding was replaced and not merely lengthened.
  EXPECT_EQ(encode(tokenizer, "a photo of a cat"), (std::vector<std::uint32_t>{2, 4, 7, 8, 3, 1, 1}));

  // An empty optional switches the setting off; it does not bring back what the file declared, as
  // the full seven ids below show.
  ASSERT_TRUE(tokenizer.set_truncation(std::nullopt));
  tokenizer.set_padding(std::nullopt);
  EXPECT_EQ(encode(tokenizer, "a photo of a cat"), (std::vector<std::uint32_t>{2, 4, 7, 8, 4, 5, 3}));
}

TEST(TokenizerConfiguration, StrideLongerThanTheRoomIsRefusedAndChangesNothing) {
  Tokenizer tokenizer = load(kValidDocument);
  // A valid setting has to be in place first, so that there is something for the refused call to
  // leave untouched.
  ASSERT_TRUE(tokenizer.set_truncation(Truncation{6, TruncationStrategy::longest_first, Side::right, 0}));
  // Two special tokens leave four ids of room: a stride of four fits, five does not.
  const auto refused = tokenizer.set_truncation(Truncation{6, TruncationStrategy::longest_first, Side::right, 5});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("stride 5"), std::string::npos) << refused.error();
  // Still holds the setting of the first call, with stride 0: the new values have to be checked
  // before they are stored.
  ASSERT_TRUE(tokenizer.truncation().has_value());
  EXPECT_EQ(tokenizer.truncation()->stride, 0u);
  EXPECT_TRUE(tokenizer.set_truncation(Truncation{6, TruncationStrategy::longest_first, Side::right, 4}));
  // With less room than special tokens nothing is truncated, so any stride is accepted.
  EXPECT_TRUE(tokenizer.set_truncation(Truncation{1, TruncationStrategy::longest_first, Side::right, 100}));
}

// The file's id 9 already belongs to "1" in the vocabulary, whose ids run from 0 to 11. In the
// text below, "<X>" matches because the token is marked as normalized and so is looked for after
// lowercasing. The second one follows a letter, which single_word forbids, so "<", "x" and ">" are
// split apart and each becomes [UNK] (1).
TEST(TokenizerConfiguration, AddedTokenOutsideTheVocabularyGetsTheNextIdAfterIt) {
  const Tokenizer tokenizer = load(kValidDocument);
  // The file says 9, but the model has 12 tokens, so the reference numbers it 12.
  EXPECT_EQ(tokenizer.token_to_id("<x>"), 12u);
  // The first "<x>" stands alone (and swallows the space before it); the second touches a word.
  EXPECT_EQ(encode(tokenizer, "a <X> a<x>"), (std::vector<std::uint32_t>{2, 4, 12, 4, 1, 1, 1, 3}));
}

}  // namespace
}  // namespace quistal::tokenizer
