// The developer tool, run as a child process: its output line, its set-up with --max-length
// (the ids exactly as the text encoder receives them) and its failures.
#include "oracle_expectations.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "../../support/child_process.h"

namespace quistal::tokenizer {
namespace {

using testing::Ids;

using ToolRun = quistal::testing::ChildRun;

// Runs the tool with `arguments` (no shell) and collects both output streams.
ToolRun run_tool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {QUISTAL_TOKENIZE_TOOL};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return quistal::testing::run_child(argv, 60'000);
}

std::string json_line(const Ids& ids) {
  std::string line = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) line += (i > 0 ? "," : "") + std::to_string(ids[i]);
  return line + "]\n";
}

const testing::OracleCase& oracle_case(const std::string& name) {
  const auto& expectations = testing::oracle_expectations();
  if (!expectations) throw std::runtime_error(expectations.error());
  const testing::OracleCase* found = expectations->find(name);
  if (found == nullptr) throw std::runtime_error("the oracle has no tokenizer named " + name);
  return *found;
}

std::size_t text_index(const std::string& text) {
  const auto& texts = testing::oracle_expectations()->texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return i;
  }
  throw std::runtime_error("not in the corpus: " + text);
}

TEST(QuistalTokenizeTool, PrintsTheIdsWithTheSpecialTokensOfTheFile) {
  const ToolRun run = run_tool({QUISTAL_TOKENIZER_ORACLE_DIR "/clip/tokenizer.json", "a photo of a cat"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[49406,320,1125,539,320,2368,49407]\n");
  EXPECT_EQ(run.err, "");
}

// With --max-length the ids are those the reference gives after the text encoder's set-up,
// then cut to N and filled with zeros to N, as the encoder's input tensor holds them.
TEST(QuistalTokenizeTool, MaxLengthGivesTheTextEncoderInput) {
  struct Case {
    std::string tokenizer;
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"clip", QUISTAL_TOKENIZER_ORACLE_DIR "/clip/tokenizer.json", "a photo of a cat"},
      {"unigram_precompiled", oracle_case("unigram_precompiled").path, "a photo of a cat"},
      {"bert", QUISTAL_TOKENIZER_ORACLE_DIR "/bert/tokenizer.json", "Hello World! How are you doing today?"},
      {"gemma3", QUISTAL_GEMMA_TOKENIZER, "Hello World! How are you doing today?"},
  };
  for (const Case& c : cases) {
    const std::size_t index = text_index(c.text);
    for (const auto& configured : oracle_case(c.tokenizer).configured) {
      if (configured.max_length > 8 && c.tokenizer == "gemma3") continue;  // each run loads 33 MB
      SCOPED_TRACE(c.tokenizer + " --max-length " + std::to_string(configured.max_length));
      ASSERT_TRUE(configured.ids[index].has_value());
      Ids expected = *configured.ids[index];
      expected.resize(configured.max_length, 0);
      const ToolRun run = run_tool({c.path, c.text, "--max-length", std::to_string(configured.max_length)});
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(run.out, json_line(expected));
    }
  }
}

TEST(QuistalTokenizeTool, SpecialTokensBeyondTheMaxLengthAreCut) {
  // CLIP adds two special tokens; with room for one the reference leaves the text untruncated
  // and the encoder keeps only the first id.
  const ToolRun run =
      run_tool({QUISTAL_TOKENIZER_ORACLE_DIR "/clip/tokenizer.json", "a photo of a cat", "--max-length=1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "[49406]\n");
}

TEST(QuistalTokenizeTool, FailuresGoToStandardErrorWithExitCodeOne) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string clip = QUISTAL_TOKENIZER_ORACLE_DIR "/clip/tokenizer.json";
  const std::vector<Case> cases = {
      {{"/nonexistent/tokenizer.json", "x"}, "cannot open /nonexistent/tokenizer.json: No such file or directory"},
      {{clip, "x", "--max-length", "0"}, "--max-length must be an integer"},
      {{clip, "x", "--max-length", "12abc"}, "--max-length must be an integer"},
      {{clip, "x", "--max-length"}, "--max-length needs a value"},
      {{clip}, "usage: quistal-tokenize TOKENIZER_JSON TEXT [--max-length N]"},
      {{clip, "x", "y"}, "usage:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ToolRun run = run_tool(c.arguments);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace
}  // namespace quistal::tokenizer
