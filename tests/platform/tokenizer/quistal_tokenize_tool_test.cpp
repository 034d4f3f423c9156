// The developer tool, run as a child process: its output line, its set-up with --max-length
// (the ids exactly as the text encoder receives them) and its failures.
#include "oracle_expectations.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

namespace quistal::tokenizer {
namespace {

using testing::Ids;

struct ToolRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the tool with `arguments` (no shell) and collects both output streams.
ToolRun run_tool(const std::vector<std::string>& arguments) {
  std::array<int, 2> out_pipe{};
  std::array<int, 2> err_pipe{};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0 || ::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  std::vector<std::string> argv_storage = {QUISTAL_TOKENIZE_TOOL};
  argv_storage.insert(argv_storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : argv_storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawn(&child, QUISTAL_TOKENIZE_TOOL, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ToolRun run;
  if (spawned == 0) {
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&run.out, &run.err};
    int open_streams = 2;
    while (open_streams > 0 && ::poll(fds.data(), fds.size(), 60'000) > 0) {
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t read = ::read(fds[i].fd, buffer, sizeof buffer);
        if (read > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(read));
        } else {
          fds[i].fd = -1;
          --open_streams;
        }
      }
    }
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  return run;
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
