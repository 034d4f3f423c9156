// The window's commands while a library is indexed: one thread stands for the window's main
// thread and calls, one after the other and as fast as they answer, what the page asks for while
// work goes on (the summary and the error list it polls, the first page of the listing, the
// recent searches), through the command table. Meanwhile a folder of large generated JPEG photos
// is chosen, scanned, thumbnailed and embedded (the embedding run started once the scan ends, as
// the page starts it), with the tiny test encoders, so the runs' cost is that of decoding and
// writing rather than of a model.
//
// Prints, per command and in all: the number of calls, the 99th percentile and the worst answer
// time, and the number that failed with "database is locked" (other failures are counted and
// the first one shown). Then the process's resident memory: idle before the runs, the peak while
// they run, and idle again a few seconds after they end. Goal: worst under 500 ms, 99th
// percentile under 100 ms, no "database is locked", peak bounded by the workers and the largest
// photo (not the photo count), idle after within 300 MiB of idle before.
//
// Usage: command_latency_bench [photo count, default 500] [photo folder]
// A photo folder given is kept and its photos reused by later runs (so runs compare like with
// like); without one they are generated into a temporary folder removed at the end.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../image/photo_files.h"
#include "../support/bench_app.h"
#include "../support/bench_library.h"
#include "../support/bench_memory.h"
#include "commands/command_table.h"
#include "domain/run_threads.h"
#include "domain/run_controls.h"

namespace {

namespace fs = std::filesystem;
using namespace quistal;
using Clock = std::chrono::steady_clock;

constexpr const char* kBenchmark = "command_latency_bench";
constexpr const char* kProfile = "siglip2_base";
constexpr bench::PhotoSize kPhotoSize{4000, 3000};
// Generating a photo takes longer than copying one; the rest are copies of these.
constexpr int kDistinctPhotos = 12;
constexpr auto kIdleSettling = std::chrono::seconds(5);

template <typename T>
T need(std::expected<T, std::string> value, const std::string& what) {
    if (!value) bench::bench_fail(kBenchmark, what + ": " + value.error());
    if constexpr (!std::is_void_v<T>) return std::move(*value);
}

void make_photos(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) {
        const fs::path path = folder / ("photo-" + std::to_string(i) + ".jpg");
        if (fs::exists(path)) continue;
        if (i < kDistinctPhotos) {
            const auto rgb = bench::generate_photo(kPhotoSize, 7000 + static_cast<std::uint32_t>(i));
            if (!bench::write_photo_jpeg(path, kPhotoSize, rgb, 90)) bench::bench_fail(kBenchmark, "cannot write a photo");
        } else {
            fs::copy_file(folder / ("photo-" + std::to_string(i % kDistinctPhotos) + ".jpg"), path);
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

// Drives the page's calls one after the other until `stop`.
void drive_page(const commands::CommandTable& table, const std::atomic<bool>& stop, std::vector<Answers>& answers) {
    while (!stop) {
        for (std::size_t i = 0; i < std::size(kPageCalls); ++i) {
            const auto start = Clock::now();
            const auto answer = table.invoke(kPageCalls[i].name, kPageCalls[i].payload);
            answers[i].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
            if (answer) continue;
            if (answer.error().find("database is locked") != std::string::npos) {
                ++answers[i].locked;
            } else if (answers[i].other_failures++ == 0) {
                answers[i].first_failure = answer.error();
            }
        }
    }
}

void print_answers(const char* what, Answers all) {
    if (all.ms.empty()) return;
    std::ranges::sort(all.ms);
    const double p99 = all.ms[std::min(all.ms.size() - 1, all.ms.size() * 99 / 100)];
    std::printf("  %-30s %7zu calls  p99 %8.1f ms  worst %8.1f ms  locked %5d  other failures %d%s%s\n", what,
                all.ms.size(), p99, all.ms.back(), all.locked, all.other_failures,
                all.first_failure.empty() ? "" : ": ", all.first_failure.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const int count = bench::file_count_argument(kBenchmark, argc, argv, 500);
    const bench::BenchFolder photos(kBenchmark, argc > 2 ? argv[2] : nullptr, "command-latency-photos");
    const bench::BenchFolder data(kBenchmark, nullptr, "command-latency-data");
    std::printf("command latency: %d generated %ux%u JPEG photos, tiny test encoders, %u hardware threads\n",
                count, kPhotoSize.width, kPhotoSize.height, std::thread::hardware_concurrency());
    make_photos(photos.path(), count);

    const auto status = bench::data_folder_with_models(kBenchmark, data.path(), kProfile,
                                                      embedding_testing::kRunnerModels / "dim768" / "image_encoder.onnx");
    // The application keeps these for the life of the process; so does the benchmark.
    auto* app = new bench::ScanWaitingAppHandle();
    const commands::CommandTable& table = bench::command_table(*app, status);
    const auto call = [&](const char* name, const std::string& payload) { return need(table.invoke(name, payload), name); };

    // The page's calls once before measuring, so what they load for good is in "before".
    for (const PageCall& page_call : kPageCalls) call(page_call.name, page_call.payload);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idle_before = bench::status_mib("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here on

    std::atomic<bool> stop = false;
    std::vector<Answers> answers(std::size(kPageCalls));
    std::thread page([&] { drive_page(table, stop, answers); });

    const auto start = Clock::now();
    const std::string folder_text = photos.path().string();
    std::string payload = R"({"paths":[")";
    for (const char c : folder_text) {
        if (c == '"' || c == '\\') payload += '\\';
        payload += c;
    }
    payload += R"("],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false}})";
    call("library_choose_folders", payload);
    call("indexing_start", "{}");
    app->wait_for_scan_completed();
    const std::string embedding = call("indexing_embed_missing", "{}");
    if (embedding.find(R"("status":"running")") == std::string::npos) {
        bench::bench_fail(kBenchmark, "no embedding run: " + embedding);
    }
    indexing::wait_for_idle_runs();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    page.join();
    const double peak = bench::status_mib("VmHWM:");

    const std::string summary = call("app_get_initial_state", "{}");
    std::printf("  indexed in %.1f s; summary after: %.300s\n", wall, summary.c_str());
    Answers all;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        print_answers(kPageCalls[i].name, answers[i]);
        all.ms.insert(all.ms.end(), answers[i].ms.begin(), answers[i].ms.end());
        all.locked += answers[i].locked;
        all.other_failures += answers[i].other_failures;
    }
    print_answers("all", std::move(all));

    std::this_thread::sleep_for(kIdleSettling);
    const double idle_after = bench::status_mib("VmRSS:");
    std::printf("  resident memory: idle before %.0f MiB, peak during %.0f MiB, idle %lld s after %.0f MiB "
                "(after - before %+.0f MiB)\n",
                idle_before, peak, static_cast<long long>(kIdleSettling.count()), idle_after, idle_after - idle_before);
    // What of it the allocator holds for objects still alive, and what it keeps free.
    const struct mallinfo2 heap = mallinfo2();
    std::printf("  allocator: %.0f MiB in use, %.0f MiB held free in its arenas\n",
                static_cast<double>(heap.uordblks + heap.hblkhd) / (1 << 20),
                static_cast<double>(heap.fordblks) / (1 << 20));
    indexing::stop_runs_for_exit(indexing::kExitStopTimeout);
    return 0;
}
