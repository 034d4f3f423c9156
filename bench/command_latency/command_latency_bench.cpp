// The window's commands while a library is indexed: one thread stands for the window's main
// thread and calls, one after the other and as fast as they answer, what the page asks for while
// work goes on (the summary and the error list it polls, the first page of the listing, the
// recent searches), through the command table. Meanwhile a folder of generated photos the size
// of desktop wallpapers (half 5120x2880, the rest 3840x2160 and 2560x1440; baseline JPEG,
// progressive JPEG and PNG) is chosen, scanned, thumbnailed and embedded (the embedding run
// started once the scan ends, as the page starts it), with the tiny test encoders, so the runs'
// cost is that of decoding and writing rather than of a model.
//
// The page's writes are driven too, after every round of reads: a search recorded (sent after
// every search), an image's view recorded (the drawer opened) and a setting saved (the selected
// model and provider, unchanged). And a library is removed three times (once in the thumbnail
// phase, twice while the embedding run writes), each with its vectors among the 50,000 records of
// the image shard the run writes to, so that a removal rewrites a shard of that size and may wait
// for the run's shard lock, as in a real library of 50,000 images.
//
// Prints, per command and in all: the number of calls, the 99th percentile and the worst answer
// time, and the number that failed with "database is locked" (other failures are counted and
// the first one shown). Then the process's resident memory: idle before the runs, the peak while
// they run, and idle again 5 and 30 s after they end, with the allocator's own figures (what it
// has from the system, in its arenas and mapped on their own, what of that is in use and what it
// keeps free). Goal: worst under 500 ms, 99th percentile under 100 ms, no "database is locked",
// peak bounded by the workers and the largest photo (not the photo count), idle after within
// 300 MiB of idle before.
//
// Usage: command_latency_bench [photo count, default 500] [photo folder]
// A photo folder given is kept and its photos reused by later runs (so runs compare like with
// like); without one they are generated into a temporary folder removed at the end.
//
// The first search of a session: command_latency_bench --first-search [rounds, default 5]
// [tokenizer.json]
// The page's first text search, whose runner is not built yet, with the page's reads asked one
// after the other right behind it, all through one command thread as the window runs them. The
// text encoder is a stand-in of a real one's size (839 MB of weights, made by
// scripts/make_bench_text_encoder.py: build the target quistal_bench_text_encoder first), so
// that building the runner costs what it costs with real models; a real tokenizer.json may be
// given too (SigLIP2's is Gemma's, 33 MB; without one, the tests' small WordPiece one). Every
// round forgets the built runners first. Prints, per round, the search's answer time and the
// worst read answered while the search was pending; goal: no read waits more than 250 ms for the
// runner's build.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../image/photo_files.h"
#include "../support/bench_app.h"
#include "../support/bench_library.h"
#include "../support/bench_memory.h"
#include "../support/bench_vectors.h"
#include "catalog/libraries.h"
#include "catalog/listings.h"
#include "commands/command_table.h"
#include "domain/model_catalog.h"
#include "domain/run_threads.h"
#include "domain/run_controls.h"
#include "embedding/runner_cache.h"
#include "embedding/vector_store.h"
#include "platform/json/json_reader.h"
#include "platform/webshell/command_lane.h"

namespace {

namespace fs = std::filesystem;
using namespace quistal;
using Clock = std::chrono::steady_clock;

constexpr const char* kBenchmark = "command_latency_bench";
constexpr const char* kProfile = "siglip2_base";
// Wallpaper sizes, the largest first and for every other photo: the decode buffers of mixed sizes
// are what leaves the allocator's arenas holding memory.
constexpr bench::PhotoSize kPhotoSizes[] = {{5120, 2880}, {3840, 2160}, {5120, 2880}, {2560, 1440}};
// Generating a photo takes longer than copying one; the rest are copies of these (every size in
// every format).
constexpr int kDistinctPhotos = 12;
constexpr std::chrono::seconds kIdleSettling[] = {std::chrono::seconds(5), std::chrono::seconds(30)};

template <typename T>
T need(std::expected<T, std::string> value, const std::string& what) {
    if (!value) bench::bench_fail(kBenchmark, what + ": " + value.error());
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// How a distinct photo is stored: wallpapers come as baseline and progressive JPEG and as PNG,
// and each format leaves the decoder's buffers in its own sizes.
enum class PhotoFormat { kJpeg, kProgressiveJpeg, kPng };
constexpr PhotoFormat kPhotoFormats[] = {PhotoFormat::kJpeg, PhotoFormat::kProgressiveJpeg, PhotoFormat::kPng};

std::string photo_name(int distinct, int i) {
    const bool png = kPhotoFormats[distinct % std::size(kPhotoFormats)] == PhotoFormat::kPng;
    return "photo-" + std::to_string(i) + (png ? ".png" : ".jpg");
}

void make_photos(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) {
        const int distinct = i % kDistinctPhotos;
        const fs::path path = folder / photo_name(distinct, i);
        if (fs::exists(path)) continue;
        if (i == distinct) {
            const bench::PhotoSize size = kPhotoSizes[i % std::size(kPhotoSizes)];
            const PhotoFormat format = kPhotoFormats[i % std::size(kPhotoFormats)];
            const auto rgb = bench::generate_photo(size, 7000 + static_cast<std::uint32_t>(i));
            const bool written = format == PhotoFormat::kPng
                                     ? bench::write_photo_png(path, size, rgb)
                                     : bench::write_photo_jpeg(path, size, rgb, 90, format == PhotoFormat::kProgressiveJpeg);
            if (!written) bench::bench_fail(kBenchmark, "cannot write a photo");
        } else {
            fs::copy_file(folder / photo_name(distinct, distinct), path);
        }
    }
}

struct PageCall {
    const char* name;
    const char* payload;
};

// What the page asks for while work goes on (ui/src: the 2 s poll, the listing's first page of
// 120, the recent searches it keeps).
constexpr PageCall kPageCalls[] = {
    {"app_get_initial_state", "{}"},
    {"errors_list", R"({"limit":100})"},
    {"library_list_assets", R"({"limit":120,"offset":0})"},
    {"history_list_recent_searches", R"({"limit":6})"},
};

struct Answers {
    std::vector<double> ms;
    int locked = 0;
    int other_failures = 0;
    std::string first_failure;
};

// Calls one command and notes its answer time and failure in `answers`.
void timed_call(const commands::CommandTable& table, const char* name, const std::string& payload, Answers& answers) {
    const auto start = Clock::now();
    const auto answer = table.invoke(name, payload);
    answers.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (answer) return;
    if (answer.error().find("database is locked") != std::string::npos) {
        ++answers.locked;
    } else if (answers.other_failures++ == 0) {
        answers.first_failure = answer.error();
    }
}

// ---- The page's writes and the library removals ----

constexpr std::size_t kStoredRecords = 50'000;
constexpr int kRemovedLibraries = 3;
constexpr int kPhotosPerSideLibrary = 2;

struct PageWrite {
    const char* name;
    std::string payload;
};

// What the page writes while work goes on (ui/src/api/backend-client.ts): the search it just ran,
// the image opened in the drawer, the model settings saved.
std::vector<PageWrite> page_writes(const std::string& viewed_asset_id) {
    return {
        {"history_record_recent_search", R"({"queryText":"sunset over water","searchType":"text","resultCount":120})"},
        {"history_record_asset_view", R"({"assetId":)" + bench::json_text(viewed_asset_id) + R"(,"source":"library"})"},
        {"settings_update_model_runtime",
         std::string(R"({"update":{"selectedDefaultProfileId":")") + kProfile + R"(","selectedRuntimeProviderId":"cpu"}})"},
    };
}

// Libraries the page removes while the runs go on, one each time the driver asks, on the page's
// thread like every other command.
class Removals {
public:
    explicit Removals(std::vector<std::string> library_ids) : library_ids_(std::move(library_ids)) {}

    // Asks the page's thread to remove the next library.
    void ask() { ++asked_; }

    // Removes the libraries asked for so far, timing each into `answers`.
    void remove_asked(const commands::CommandTable& table, Answers& answers) {
        while (done_ < asked_ && done_ < library_ids_.size()) {
            timed_call(table, "library_remove_folder_index",
                       R"({"libraryId":)" + bench::json_text(library_ids_[done_]) + "}", answers);
            ++done_;
        }
    }

    [[nodiscard]] std::size_t done() const { return done_; }

private:
    std::vector<std::string> library_ids_;
    std::atomic<std::size_t> asked_ = 0;
    std::size_t done_ = 0;
};

// Side libraries of a few copies of the generated photos, chosen and scanned before measuring:
// the first is kept (its image is the one whose view is recorded), the others are removed.
struct SideLibraries {
    std::string viewed_asset_id;
    std::vector<std::string> removed_ids;
};

SideLibraries make_side_libraries(const commands::CommandTable& table, const models::DatabaseStatus& status,
                                  const fs::path& photos, const fs::path& folder, bench::ScanWaitingAppHandle& app) {
    std::string paths;
    for (int library = 0; library <= kRemovedLibraries; ++library) {
        const fs::path root = folder / ("side-" + std::to_string(library));
        fs::create_directories(root);
        for (int photo = 0; photo < kPhotosPerSideLibrary; ++photo) {
            const fs::path copy = root / ("side-" + std::to_string(library) + "-" + std::to_string(photo) + ".jpg");
            if (!fs::exists(copy)) fs::copy_file(photos / ("photo-" + std::to_string(photo) + ".jpg"), copy);
        }
        paths += (paths.empty() ? "" : ",") + bench::json_text(root.string());
    }
    need(table.invoke("library_choose_folders", bench::choose_folders_payload(paths)), "choose the side libraries");
    need(table.invoke("indexing_start", "{}"), "scan the side libraries");
    app.wait_for_scan_completed(1);
    indexing::wait_for_idle_runs();

    SideLibraries side;
    const auto libraries = need(db::load_libraries(status.sqlite_path), "load the side libraries");
    const auto assets = need(db::load_assets(status.sqlite_path, 500, 0), "list the side libraries");
    for (const models::SourceFolder& library : libraries) {
        const bool kept = library.path == (folder / "side-0").string();
        if (!kept) side.removed_ids.push_back(library.id);
        for (const models::Asset& asset : assets) {
            if (kept && asset.path.starts_with(library.path + "/")) side.viewed_asset_id = asset.id;
        }
    }
    if (side.viewed_asset_id.empty() || side.removed_ids.size() != kRemovedLibraries) {
        bench::bench_fail(kBenchmark, "the side libraries were not catalogued as chosen");
    }
    return side;
}

// Fills the image shard of the profile to `kStoredRecords` records: one for every asset catalogued
// so far (the side libraries') and random ones for assets that are not, as a library of that
// many embedded images would hold.
void fill_vector_store(const models::DatabaseStatus& status) {
    models::ModelProfile profile;
    for (const models::ModelProfile& candidate : model_catalog::model_profiles()) {
        if (candidate.id == kProfile) profile = candidate;
    }
    const std::size_t dimension = profile.embeddingDim.value_or(768);
    std::mt19937 generator(20261217);
    std::vector<vector_store::VectorRecord> records;
    records.reserve(kStoredRecords);
    for (const models::Asset& asset : need(db::load_assets(status.sqlite_path, 500, 0), "list the assets")) {
        records.push_back(bench::random_image_record(generator, asset.id, profile.id, profile.modelVersion, dimension));
    }
    for (std::size_t i = records.size(); i < kStoredRecords; ++i) {
        records.push_back(bench::random_image_record(generator, "stored-" + std::to_string(i), profile.id,
                                                     profile.modelVersion, dimension));
    }
    need(vector_store::LocalVectorStore(status.vector_store_dir).upsert_records(records), "fill the vector store");
}

// ---- Driving the page ----

// Drives the page's calls one after the other until `stop`: a round of reads, then a round of
// writes, then the removals asked for meanwhile.
void drive_page(const commands::CommandTable& table, const std::atomic<bool>& stop, const std::vector<PageWrite>& writes,
                Removals& removals, std::vector<Answers>& answers) {
    while (!stop) {
        for (std::size_t i = 0; i < std::size(kPageCalls); ++i) {
            timed_call(table, kPageCalls[i].name, kPageCalls[i].payload, answers[i]);
        }
        for (std::size_t i = 0; i < writes.size(); ++i) {
            timed_call(table, writes[i].name, writes[i].payload, answers[std::size(kPageCalls) + i]);
        }
        removals.remove_asked(table, answers.back());
    }
}

// What the allocator has from the system (its arenas and the blocks mapped on their own), what of
// that is in use and what it keeps free. Only glibc's allocator reports these.
void print_allocator(const char* when) {
    const struct mallinfo2 heap = mallinfo2();
    constexpr double kMiB = 1 << 20;
    std::printf("  allocator %s: %.0f MiB from the system (arenas %.0f, mapped %.0f), %.0f MiB in use, "
                "%.0f MiB held free\n",
                when, static_cast<double>(heap.arena + heap.hblkhd) / kMiB, static_cast<double>(heap.arena) / kMiB,
                static_cast<double>(heap.hblkhd) / kMiB, static_cast<double>(heap.uordblks + heap.hblkhd) / kMiB,
                static_cast<double>(heap.fordblks) / kMiB);
}

void print_answers(const char* what, Answers all) {
    if (all.ms.empty()) return;
    std::ranges::sort(all.ms);
    const double p99 = all.ms[std::min(all.ms.size() - 1, all.ms.size() * 99 / 100)];
    std::printf("  %-30s %7zu calls  p99 %8.1f ms  worst %8.1f ms  locked %5d  other failures %d%s%s\n", what,
                all.ms.size(), p99, all.ms.back(), all.locked, all.other_failures,
                all.first_failure.empty() ? "" : ": ", all.first_failure.c_str());
}

// The command whose answers are at `index` of the driver's list.
const char* command_name(std::size_t index, const std::vector<PageWrite>& writes) {
    if (index < std::size(kPageCalls)) return kPageCalls[index].name;
    if (index - std::size(kPageCalls) < writes.size()) return writes[index - std::size(kPageCalls)].name;
    return "library_remove_folder_index";
}

// ---- The first search of a session ----

constexpr int kFirstSearchRounds = 5;
constexpr const char* kFirstSearch = R"({"query":"sunset over water","filters":{"kinds":[],"tags":[]},"limit":120})";

// One call's answer and how long after it was asked it came.
struct TimedAnswer {
    commands::CommandAnswer answer;
    double ms = 0;
};

// The shell's command thread: calls run one at a time in the order asked, each answered through
// a reply, as the window runs them.
class CommandThread {
public:
    explicit CommandThread(const commands::CommandTable& table) : table_(table) {}

    std::future<TimedAnswer> ask(const char* name, std::string payload) {
        auto promise = std::make_shared<std::promise<TimedAnswer>>();
        std::future<TimedAnswer> answered = promise->get_future();
        const auto asked = Clock::now();
        auto answer = [promise, asked](commands::CommandAnswer text) {
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
            promise->set_value({std::move(text), ms});
        };
        lane_.post([this, name, payload = std::move(payload), answer = std::move(answer)] {
            table_.invoke(name, payload, commands::CallReply{answer, lane_.poster()});
        });
        return answered;
    }

private:
    const commands::CommandTable& table_;
    webshell::CommandLane lane_{"commands"};
};

// Whether a search's answer starts with a ranked asset (the name match scores 0).
bool ranked(const std::string& answer) {
    const auto document = json::Document::parse(answer);
    if (!document) return false;
    const auto assets = document->root().elements();
    return !assets.empty() && assets.front().find("matchScore")->as_double() != 0.0;
}

// Rounds of the first search with the page's reads asked right behind it, one after the other
// as fast as they answer, until the search has answered.
int first_search_rounds(int rounds, const char* tokenizer) {
    const fs::path stand_in = QUISTAL_BENCH_TEXT_ENCODER;
    if (!fs::exists(stand_in)) {
        bench::bench_fail(kBenchmark, stand_in.string() + " is missing: build the target quistal_bench_text_encoder");
    }
    const bench::BenchFolder photos(kBenchmark, nullptr, "command-latency-photos");
    const bench::BenchFolder data(kBenchmark, nullptr, "command-latency-data");
    const bench::BenchFolder side_folder(kBenchmark, nullptr, "command-latency-side");
    make_photos(photos.path(), kPhotosPerSideLibrary);
    const auto status = need(db::initialize(data.path()), "initialize catalogue");
    embedding_testing::ModelFolder files;
    files.image_encoder = embedding_testing::kRunnerModels / "dim768" / "image_encoder.onnx";
    files.text_encoder = stand_in;
    if (tokenizer != nullptr) {
        std::ifstream in(tokenizer, std::ios::binary);
        if (!in) bench::bench_fail(kBenchmark, std::string("cannot read ") + tokenizer);
        files.tokenizer = std::string(std::istreambuf_iterator<char>(in), {});
    }
    embedding_testing::lay_out_model_folder(status.models_dir, kProfile, files);
    std::printf("first search: text encoder of %.0f MB, tokenizer.json of %.1f MB, %d rounds, %u hardware threads\n",
                static_cast<double>(fs::file_size(stand_in)) / 1e6, static_cast<double>(files.tokenizer->size()) / 1e6,
                rounds, std::thread::hardware_concurrency());

    auto* app = new bench::ScanWaitingAppHandle();
    // Stopped at the end, as the application stops it at exit.
    auto* builds = new commands::RunnerBuilds();
    const commands::CommandTable& table = bench::command_table(*app, status, builds);
    make_side_libraries(table, status, photos.path(), side_folder.path(), *app);
    fill_vector_store(status);

    CommandThread commands(table);
    for (int round = 1; round <= rounds; ++round) {
        builds->cache().clear();
        std::future<TimedAnswer> search = commands.ask("search_text", kFirstSearch);
        Answers reads;
        while (search.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            for (const PageCall& page_call : kPageCalls) {
                TimedAnswer read = commands.ask(page_call.name, page_call.payload).get();
                reads.ms.push_back(read.ms);
                if (!read.answer && reads.other_failures++ == 0) reads.first_failure = read.answer.error();
            }
        }
        const TimedAnswer searched = search.get();
        if (!searched.answer) bench::bench_fail(kBenchmark, "the search failed: " + searched.answer.error());
        if (!ranked(*searched.answer)) {
            bench::bench_fail(kBenchmark, "the search answered no ranked asset: " + searched.answer->substr(0, 200));
        }
        std::ranges::sort(reads.ms);
        std::printf("  round %d: search answered in %7.1f ms; %4zu reads meanwhile, median %6.1f ms, "
                    "worst %7.1f ms%s%s\n",
                    round, searched.ms, reads.ms.size(), reads.ms[reads.ms.size() / 2], reads.ms.back(),
                    reads.first_failure.empty() ? "" : "; failed: ", reads.first_failure.c_str());
    }
    (void)builds->stop(indexing::kExitStopTimeout);
    indexing::stop_runs_for_exit(indexing::kExitStopTimeout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    indexing::use_one_allocator_arena();  // as the application does
    if (argc > 1 && std::string_view(argv[1]) == "--first-search") {
        const int rounds = argc > 2 ? std::atoi(argv[2]) : kFirstSearchRounds;
        if (rounds <= 0) bench::bench_fail(kBenchmark, "the number of rounds must be positive");
        return first_search_rounds(rounds, argc > 3 ? argv[3] : nullptr);
    }
    const int count = bench::file_count_argument(kBenchmark, argc, argv, 500);
    const bench::BenchFolder photos(kBenchmark, argc > 2 ? argv[2] : nullptr, "command-latency-photos");
    const bench::BenchFolder data(kBenchmark, nullptr, "command-latency-data");
    std::printf("command latency: %d generated JPEG and PNG photos of up to %ux%u, tiny test encoders, %u hardware threads\n",
                count, kPhotoSizes[0].width, kPhotoSizes[0].height, std::thread::hardware_concurrency());
    make_photos(photos.path(), count);

    const auto status = bench::data_folder_with_models(kBenchmark, data.path(), kProfile,
                                                      embedding_testing::kRunnerModels / "dim768" / "image_encoder.onnx");
    // The application keeps these for the life of the process; so does the benchmark.
    auto* app = new bench::ScanWaitingAppHandle();
    const commands::CommandTable& table = bench::command_table(*app, status);
    const auto call = [&](const char* name, const std::string& payload) { return need(table.invoke(name, payload), name); };

    const bench::BenchFolder side_folder(kBenchmark, nullptr, "command-latency-side");
    const SideLibraries side = make_side_libraries(table, status, photos.path(), side_folder.path(), *app);
    fill_vector_store(status);
    const std::vector<PageWrite> writes = page_writes(side.viewed_asset_id);
    Removals removals(side.removed_ids);

    // The page's calls once before measuring, so what they load for good is in "before".
    for (const PageCall& page_call : kPageCalls) call(page_call.name, page_call.payload);
    for (const PageWrite& write : writes) call(write.name, write.payload);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle_before = bench::status_mib("VmRSS:");
    print_allocator("idle before");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on

    std::atomic<bool> stop = false;
    // The reads, the writes, then the removals.
    std::vector<Answers> answers(std::size(kPageCalls) + writes.size() + 1);
    std::thread page([&] { drive_page(table, stop, writes, removals, answers); });

    const auto start = Clock::now();
    const std::string payload = bench::choose_folders_payload(bench::json_text(photos.path().string()));
    call("library_choose_folders", payload);
    call("indexing_start", "{}");
    app->wait_for_scan_completed(2);
    removals.ask();  // while the thumbnails are made
    const std::string embedding = call("indexing_embed_missing", "{}");
    if (embedding.find(R"("status":"running")") == std::string::npos) {
        bench::bench_fail(kBenchmark, "no embedding run: " + embedding);
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    removals.ask();  // while the run writes
    std::this_thread::sleep_for(std::chrono::seconds(2));
    removals.ask();
    indexing::wait_for_idle_runs();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    page.join();
    const double peak = bench::status_mib("VmHWM:");

    const std::string summary = call("app_get_initial_state", "{}");
    std::printf("  indexed in %.1f s; summary after: %.300s\n", wall, summary.c_str());
    if (removals.done() != kRemovedLibraries) std::printf("  only %zu removals ran\n", removals.done());
    Answers all;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        print_answers(command_name(i, writes), answers[i]);
        all.ms.insert(all.ms.end(), answers[i].ms.begin(), answers[i].ms.end());
        all.locked += answers[i].locked;
        all.other_failures += answers[i].other_failures;
    }
    print_answers("all", std::move(all));

    std::printf("  resident memory: idle before %.0f MiB, peak during %.0f MiB\n", idle_before, peak);
    auto settled = std::chrono::seconds(0);
    for (const auto settling : kIdleSettling) {
        std::this_thread::sleep_for(settling - settled);
        settled = settling;
        const double idle_after = bench::status_mib("VmRSS:");
        std::printf("  resident memory idle %lld s after: %.0f MiB (after - before %+.0f MiB)\n",
                    static_cast<long long>(settling.count()), idle_after, idle_after - idle_before);
    }
    print_allocator("idle after");
    indexing::stop_runs_for_exit(indexing::kExitStopTimeout);
    return 0;
}
