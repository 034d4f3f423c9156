// quistal-invoke as a process: start-up from a data folder and a resource folder with the tiny
// encoders, then a script of JSON lines that adds a library of real images, scans it, embeds it
// and searches it; the output is checked line by line, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "../embedding/model_test_support.h"
#include "../support/child_process.h"
#include "../support/running_child.h"
#include "catalog/sqlite.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"

namespace quistal::app {
namespace {

namespace fs = std::filesystem;
using namespace embedding_testing;

struct ToolRun {
    int exit_code = -1;
    std::vector<std::string> lines;
    std::string err;
};

// One output line, parsed: which form it has and its value.
struct OutputLine {
    std::string form;  // "ok", "err" or "event"
    std::string text;  // the line as written
    std::string type;  // an event's payload type, or an error's text
};

class QuistalInvokeTool : public ::testing::Test {
protected:
    TempDir dir;
    fs::path photos = dir / "photos";
    fs::path resources = dir / "resources";
    fs::path data = dir / "data";

    void SetUp() override {
        ModelFolder files;
        files.image_encoder = kRunnerModels / "dim768" / "image_encoder.onnx";
        files.text_encoder = kRunnerModels / "dim768" / "text_encoder.onnx";
        lay_out_model_folder(resources / "models", "siglip2_base", files);
        fs::create_directories(photos);
        write_png(photos / "chair.png", 40, 30, 3, pattern_pixels(40, 30, 3));
        write_png(photos / "lamp.png", 16, 64, 4, pattern_pixels(16, 64, 4));
        std::vector<std::uint8_t> flat(24 * 24 * 3, 200);
        write_png(photos / "wall.png", 24, 24, 3, flat);
        write_text(photos / "broken.jpg", "not an image at all");
    }

    ToolRun run(const std::vector<std::string>& script, std::vector<std::string> arguments) {
        std::string text;
        for (const std::string& line : script) text += line + "\n";
        write_text(dir / "script", text);
        arguments.insert(arguments.begin(), QUISTAL_INVOKE_TOOL);
        const quistal::testing::ChildRun tool =
            quistal::testing::run_child(arguments, 120'000, (dir / "script").c_str());
        EXPECT_NE(tool.exit_code, -1) << "could not run " << QUISTAL_INVOKE_TOOL;
        ToolRun result{.exit_code = tool.exit_code, .lines = {}, .err = tool.err};
        std::istringstream out(tool.out);
        for (std::string line; std::getline(out, line);) result.lines.push_back(line);
        return result;
    }

    std::vector<std::string> standard_arguments() {
        return {"--data-dir", data.string(), "--resources", resources.string()};
    }

    static OutputLine parse(const std::string& line) {
        OutputLine parsed{.form = "?", .text = line, .type = ""};
        auto document = json::Document::parse(line);
        if (!document || document->root().size() == 0) return parsed;
        const auto [key, value] = document->root().members().front();
        parsed.form = std::string(key);
        if (parsed.form == "event") {
            parsed.type = std::string(document->root().find("payload")->find("type")->as_string());
        } else if (parsed.form == "err") {
            parsed.type = std::string(value.as_string());
        }
        return parsed;
    }

    // Of the lines of one form, the whole line of an answer, or the text of an error.
    static std::vector<std::string> of_form(const std::vector<OutputLine>& lines, std::string_view form) {
        std::vector<std::string> found;
        for (const OutputLine& line : lines) {
            if (line.form == form) found.push_back(form == "err" ? line.type : line.text);
        }
        return found;
    }

    static std::string quoted(const std::string& text) {
        std::string out;
        json::append_string(out, text);
        return out;
    }
};

TEST_F(QuistalInvokeTool, AddsScansEmbedsAndSearchesALibraryEndToEnd) {
    const std::string filters = R"("filters":{"kinds":[],"tags":[]})";
    const ToolRun run = this->run(
        {
            R"({"cmd":"library_choose_folders","args":{"paths":[)" + quoted(photos.string()) +
                R"(],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false}}})",
            R"({"cmd":"indexing_start"})",
            R"({"wait":"runs"})",
            R"({"cmd":"indexing_embed_missing","args":{}})",
            R"({"wait":"runs"})",
            R"({"cmd":"search_text","args":{"query":"a photo of the room",)" + filters + "}}",
            R"({"cmd":"search_image","args":{"imagePath":)" + quoted((photos / "lamp.png").string()) + "," +
                filters + "}}",
            R"({"cmd":"Search_text","args":{}})",
            "",
            R"(not json)",
            R"({"wait":"forever"})",
            R"({"cmd":"app_reveal_path","args":{"path":"/etc\u0000"}})",
        },
        standard_arguments());
    ASSERT_EQ(run.exit_code, 0) << run.err;

    // The order of forms: answers where the script put calls, events in between.
    std::vector<OutputLine> lines;
    for (const std::string& line : run.lines) lines.push_back(parse(line));
    std::vector<std::string> shape;
    for (const OutputLine& line : lines) {
        const std::string item = line.form == "event" ? line.type : line.form;
        if (shape.empty() || shape.back() != item || item == "ok" || item == "err") shape.push_back(item);
    }
    EXPECT_EQ(shape, (std::vector<std::string>{"ok", "ok", "scan_progress", "scan_completed", "thumbnail_progress",
                                               "scan_completed", "ok", "embedding_progress", "embedding_completed",
                                               "ok", "ok", "err", "err", "err", "err"}))
        << ::testing::PrintToString(run.lines);
    ASSERT_GE(lines.size(), 4U);

    const auto event_line = [&](const std::string& type) {
        return std::ranges::find_if(lines, [&](const OutputLine& line) { return line.type == type; })->text;
    };
    EXPECT_TRUE(event_line("thumbnail_progress").starts_with(R"({"event":"indexing://progress","payload":)"));
    EXPECT_NE(event_line("thumbnail_progress").find(R"("completed":3,"failed":1)"), std::string::npos);
    EXPECT_NE(event_line("embedding_completed").find(R"("attempted":4,"completed":3,"failed":1,"skipped":0,)"
                                                     R"("modelProfileId":"siglip2_base","status":"completed_with_errors")"),
              std::string::npos)
        << event_line("embedding_completed");

    // Both searches took the semantic road: scored hits, the reference image itself first.
    const std::vector<std::string> answers = of_form(lines, "ok");
    ASSERT_EQ(answers.size(), 5U);
    auto text_hits = json::Document::parse(answers[3]);
    ASSERT_TRUE(text_hits.has_value());
    EXPECT_EQ(text_hits->root().find("ok")->size(), 3U) << answers[3];
    for (const json::Value& hit : text_hits->root().find("ok")->elements()) {
        EXPECT_NE(hit.find("matchScore")->as_double(), 0.0) << answers[3];
    }
    auto image_hits = json::Document::parse(answers[4]);
    ASSERT_TRUE(image_hits.has_value());
    const auto best = image_hits->root().find("ok")->elements().at(0);
    EXPECT_EQ(best.find("fileName")->as_string(), "lamp.png") << answers[4];
    EXPECT_GT(best.find("matchScore")->as_double(), 0.999);

    const std::vector<std::string> errors = of_form(lines, "err");
    ASSERT_EQ(errors.size(), 4U);
    EXPECT_EQ(errors[0], "Command Search_text not found");
    EXPECT_TRUE(errors[1].starts_with("invalid JSON")) << errors[1];
    EXPECT_EQ(errors[2], R"(each line is {"cmd": NAME, "args": {...}} or {"wait": "runs"})");
    EXPECT_TRUE(errors[3].starts_with("invalid args `path` for command `app_reveal_path`: ")) << errors[3];
}

TEST_F(QuistalInvokeTool, EndOfInputWithRunsActiveStopsThemAndExitsCleanly) {
    const ToolRun run = this->run(
        {
            R"({"cmd":"library_choose_folders","args":{"paths":[)" + quoted(photos.string()) +
                R"(],"options":[null,false,false,false]}})",
            R"({"cmd":"indexing_start"})",
            R"({"cmd":"indexing_embed_missing"})",
        },
        standard_arguments());
    EXPECT_EQ(run.exit_code, 0) << run.err;
    ASSERT_GE(run.lines.size(), 3U);
    EXPECT_EQ(parse(run.lines[0]).form, "ok");
}

TEST_F(QuistalInvokeTool, StartUpFailuresAndBadCommandLinesAreReported) {
    write_text(dir / "a-file", "x");
    const ToolRun blocked = run({R"({"cmd":"errors_list"})"}, {"--data-dir", (dir / "a-file").string()});
    EXPECT_EQ(blocked.exit_code, 1);
    EXPECT_TRUE(blocked.err.starts_with("failed to initialize database: ")) << blocked.err;
    EXPECT_TRUE(blocked.lines.empty());

    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {}, {"--data-dir"}, {"--resources", resources.string()}, {"--data-dir", "a", "--data-dir", "b"},
             {"--data-dir", "a", "extra"}}) {
        const ToolRun bad = run({}, arguments);
        EXPECT_EQ(bad.exit_code, 2) << ::testing::PrintToString(arguments);
        EXPECT_EQ(bad.err, "usage: quistal-invoke --data-dir DIR [--resources DIR]\n");
    }
}

// The listing reads on a connection kept for the catalogue. At the end of input the tool closes it
// once the commands and runs are over, so that the write-ahead log goes into the catalogue file
// and is removed: a copy of that file alone (a backup, a move to another machine) holds what was
// committed after a listing.
TEST_F(QuistalInvokeTool, AtTheEndTheCatalogueFileAloneHoldsEveryCommit) {
    const ToolRun run = this->run(
        {
            R"({"cmd":"library_list_assets","args":{}})",
            R"({"cmd":"library_choose_folders","args":{"paths":[)" + quoted(photos.string()) +
                R"(],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false}}})",
        },
        standard_arguments());
    ASSERT_EQ(run.exit_code, 0) << run.err;
    ASSERT_EQ(run.lines.size(), 2U) << ::testing::PrintToString(run.lines);
    EXPECT_EQ(run.lines[0], R"({"ok":[]})");

    const fs::path catalogue = data / "holvenirai.sqlite3";
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(data)) {
        if (entry.path().filename().string().starts_with("holvenirai.sqlite3")) {
            beside.push_back(entry.path().filename().string());
        }
    }
    std::ranges::sort(beside);
    EXPECT_EQ(beside, std::vector<std::string>{"holvenirai.sqlite3"});

    fs::create_directories(dir / "copy");
    fs::copy_file(catalogue, dir / "copy" / "holvenirai.sqlite3");
    auto copy = db::Connection::open((dir / "copy" / "holvenirai.sqlite3").string());
    ASSERT_TRUE(copy.has_value()) << copy.error();
    auto roots = copy->prepare("SELECT root_path FROM libraries");
    ASSERT_TRUE(roots.has_value()) << roots.error();
    const auto found = db::read_rows(*roots, [](db::Statement& row) { return row.text(0); });
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, std::vector<std::string>{photos.string()});
}

// Two processes on one data folder: while one holds it, another is refused before it touches the
// catalogue, however the folder is spelled; once the holder has ended, even by a crash, the folder
// is free again.
TEST_F(QuistalInvokeTool, ADataFolderHeldByAnotherProcessIsRefusedUntilItEnds) {
    const std::string first_call = R"({"cmd":"app_get_initial_state"})";
    {
        quistal::testing::RunningChild holder({QUISTAL_INVOKE_TOOL, "--data-dir", data.string()});
        ASSERT_TRUE(holder.started());
        // Its first answer means its start-up is over.
        ASSERT_TRUE(holder.write_line(first_call));
        const std::optional<std::string> answer = holder.read_line();
        ASSERT_TRUE(answer && answer->starts_with(R"({"ok":)")) << answer.value_or("(no answer)");

        fs::create_directory_symlink(data, dir / "alias");
        const std::string refusal = "failed to lock data folder: " + fs::canonical(data).string() +
                                    " is in use by another Quistal process (pid " + std::to_string(holder.pid()) +
                                    ")\n";
        for (const fs::path& spelling : {data, dir / "alias", data / "." / ".." / "data"}) {
            const ToolRun refused = run({first_call}, {"--data-dir", spelling.string()});
            EXPECT_EQ(refused.exit_code, 1) << spelling;
            EXPECT_EQ(refused.err, refusal) << spelling;
            EXPECT_TRUE(refused.lines.empty()) << spelling;
        }
        // The holder was not disturbed.
        ASSERT_TRUE(holder.write_line(first_call));
        const std::optional<std::string> again = holder.read_line();
        EXPECT_TRUE(again && again->starts_with(R"({"ok":)")) << again.value_or("(no answer)");
    }  // the holder is killed here

    const ToolRun after = run({first_call}, {"--data-dir", data.string()});
    EXPECT_EQ(after.exit_code, 0) << after.err;
    ASSERT_EQ(after.lines.size(), 1U);
    EXPECT_EQ(parse(after.lines[0]).form, "ok");
}

}  // namespace
}  // namespace quistal::app
