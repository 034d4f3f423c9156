// quistal-invoke: drives the whole native core without a window. It prepares the data folder and
// the catalogue exactly as start-up does (model files installed from --resources, interrupted
// work recovered; only the library watcher is not started, so that the output holds only what
// the script causes), then reads JSON lines from standard input:
//
//   {"cmd": NAME, "args": {...}}   calls the command (absent "args": an empty object)
//   {"wait": "runs"}               blocks until no scan, thumbnail or embedding run is active
//
// and writes JSON lines to standard output, in the order things happen: one per call,
// {"ok": ANSWER} or {"err": TEXT}, and one per event the core emits, {"event": CHANNEL,
// "payload": EVENT}. A line that is not one of the two forms is answered with {"err": TEXT}.
// At the end of input, runs still active are stopped (scans paused, embedding runs cancelled
// once they have written what they finished), the listing's kept connection is closed (so that
// the catalogue file alone holds every commit when nothing else has it open) and the tool exits
// with 0.
//
//   quistal-invoke --data-dir DIR [--resources DIR]
//
// Exit codes: 0 at the end of input; 1 when start-up fails (its message on standard error),
// which includes a data folder that another process (the application, another quistal-invoke)
// holds: "failed to lock data folder: <folder> is in use by another Quistal process (pid N)";
// 2 for a malformed command line. The tool holds its data folder until it exits.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/setup_hook.h"
#include "catalog/listing_pages.h"
#include "commands/command_table.h"
#include "commands/managed_objects.h"
#include "domain/run_threads.h"
#include "domain/app_handle.h"
#include "domain/backend_event.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_writer.h"

namespace {

using namespace quistal;

constexpr const char* kUsage = "usage: quistal-invoke --data-dir DIR [--resources DIR]\n";
constexpr const char* kLineForms = R"(each line is {"cmd": NAME, "args": {...}} or {"wait": "runs"})";

struct Arguments {
    std::string data_dir;
    std::optional<std::string> resources;
};

std::optional<Arguments> parse_arguments(int argc, char** argv) {
    std::optional<std::string> data_dir;
    std::optional<std::string> resources;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        std::optional<std::string>* slot = nullptr;
        if (flag == "--data-dir") slot = &data_dir;
        else if (flag == "--resources") slot = &resources;
        if (slot == nullptr || slot->has_value() || i + 1 >= argc) return std::nullopt;
        *slot = argv[++i];
    }
    if (!data_dir) return std::nullopt;
    return Arguments{*data_dir, resources};
}

// Standard output, one whole line at a time whichever thread writes.
class LineWriter {
public:
    void write(const std::string& line) {
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

private:
    std::mutex mutex_;
};

// Events become output lines; threads are the application's detached ones.
class StreamAppHandle final : public app::AppHandle {
public:
    explicit StreamAppHandle(LineWriter& out) : out_(out) {}

    void emit(const events::BackendEvent& event) noexcept override {
        try {
            std::string line = "{\"event\":";
            json::append_string(line, events::channel_of(event));
            line += ",\"payload\":" + events::to_json(event) + "}";
            out_.write(line);
        } catch (...) {
            // A lost event must not stop the work that sent it.
        }
    }

private:
    LineWriter& out_;
};

std::string error_line(std::string_view text) {
    std::string line = "{\"err\":";
    json::append_string(line, text);
    return line + "}";
}

void handle_line(const commands::CommandTable& table, const json::Value& empty_args, std::string_view line,
                 LineWriter& out) {
    auto document = json::Document::parse(line);
    if (!document) return out.write(error_line(document.error()));
    const json::Value root = document->root();
    if (const auto wait = root.find("wait")) {
        if (!wait->is_string() || wait->as_string() != "runs") return out.write(error_line(kLineForms));
        indexing::wait_for_idle_runs();
        return;
    }
    const auto name = root.find("cmd");
    if (!name || !name->is_string()) return out.write(error_line(kLineForms));
    const auto args = root.find("args");
    const auto answer = table.invoke_handler(name->as_string(), args ? *args : empty_args);
    if (!answer) return out.write(error_line(commands::not_found_text(name->as_string())));
    if (!*answer) return out.write(error_line(answer->error()));
    out.write("{\"ok\":" + **answer + "}");
}

}  // namespace

int main(int argc, char** argv) {
    indexing::use_one_allocator_arena();
    const auto arguments = parse_arguments(argc, argv);
    if (!arguments) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Run threads may still be winding down while the process exits; what they use is never
    // destroyed.
    static auto* const out = new LineWriter();
    static auto* const app = new StreamAppHandle(*out);
    static auto* const managed = new commands::ManagedObjects();
    managed->manage_app_state();
    managed->manage(indexing::IndexingControl());
    managed->manage(indexing::EmbeddingControl());

    const std::optional<std::filesystem::path> resources =
        arguments->resources ? std::optional<std::filesystem::path>(*arguments->resources) : std::nullopt;
    if (auto ready = app::run_setup_hook(*app, *managed, std::filesystem::path(arguments->data_dir), resources,
                                         app::LibraryWatching::Skip);
        !ready) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
        return 1;
    }

    const commands::CommandTable table(*app, *managed);
    const json::Document empty_args = *json::Document::parse("{}");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        handle_line(table, empty_args.root(), line, *out);
    }
    indexing::stop_runs_for_exit(indexing::kExitStopTimeout);
    // Last, as in the application: the log goes into the catalogue file and is removed.
    db::close_kept_listing_connection();
    return 0;
}
