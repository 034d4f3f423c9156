// Thumbnail throughput against libvips: renders 320 x 320 thumbnails (JPEG, quality 75) of a
// set of generated photos, JPEG and PNG from 0.3 to 24 megapixels, with our image layer on
// one thread and with `vipsthumbnail` (libvips-tools) over the same files in the same run,
// then prints our throughput divided by vips's (goal: at least 1.0).
//
// vips runs as one process over all files, as a batch tool would; its own thread pool is at
// its default size (every processor) unless VIPS_CONCURRENCY says otherwise. Ours is one
// thread, the unit a thumbnail worker runs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "photo_files.h"
#include "platform/image/image_file.h"
#include "platform/image/jpeg_encoder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace quistal::image;

// Filled by main before the benchmarks run and only read by them afterwards.
struct BenchFiles {
  fs::path root;
  std::vector<fs::path> jpeg;
  std::vector<fs::path> png;
};

BenchFiles& files() {
  static BenchFiles instance;
  return instance;
}

// Selects the benchmark argument's files: 0 for JPEG, 1 for PNG, otherwise both. The joined list
// is built on first use and then kept, so main must have registered its photos by then; five of
// each give ten paths.
const std::vector<fs::path>& file_set(int which) {
  static std::vector<fs::path> all;
  if (which == 0) return files().jpeg;
  if (which == 1) return files().png;
  if (all.empty()) {
    all = files().jpeg;
    all.insert(all.end(), files().png.begin(), files().png.end());
  }
  return all;
}

const char* set_name(int which) { return which == 0 ? "jpeg" : which == 1 ? "png" : "all"; }

// Times the whole path from opening a file to writing its thumbnail, one file after another on the
// calling thread. An error marks the run as failed, which also keeps it out of the ratios.
void BM_QuistalThumbnails(benchmark::State& state) {
  const auto& paths = file_set(static_cast<int>(state.range(0)));
  const fs::path out = files().root / "quistal";
  fs::create_directories(out);
  for (auto _ : state) {
    for (const fs::path& path : paths) {
      auto file = ImageFile::open(path);
      if (!file) return state.SkipWithError(file.error().c_str());
      auto format = file->detect_format();
      if (!format) return state.SkipWithError(format.error().c_str());
      auto thumbnail = file->decode_thumbnail(*format, {320, 320});
      if (!thumbnail) return state.SkipWithError(thumbnail.error().c_str());
      // The source extension stays in the name, so 640x480.jpg and 640x480.png become
      // 640x480.jpg.jpg and 640x480.png.jpg and do not overwrite each other in the mixed set.
      auto written = write_jpeg(out / (path.filename().string() + ".jpg"), *thumbnail);
      if (!written) return state.SkipWithError(written.error().c_str());
    }
  }
  // Counts files, not iterations: three iterations over five photos are 15 items.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
  state.SetLabel(set_name(static_cast<int>(state.range(0))));
}

// Runs vipsthumbnail over the files without a shell; answers its exit status.
int run_vipsthumbnail(const std::vector<fs::path>& paths, const fs::path& out, bool single_thread) {
  // The first entry is the program name by convention. vipsthumbnail replaces %s with the input's
  // base name and reads the bracketed part as save options.
  std::vector<std::string> arguments = {"vipsthumbnail", "--size", "320x320", "-o",
                                        (out / "%s.jpg[Q=75]").string()};
  for (const fs::path& path : paths) arguments.push_back(path.string());
  std::vector<char*> argv;
  // These pointers refer to the strings' own storage, so arguments must not grow or change from
  // here until the spawn. The same holds for environment_strings and envp below.
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Drops the inherited setting so that the child sees at most one value, chosen below.
    if (std::string_view(*entry).starts_with("VIPS_CONCURRENCY=")) continue;
    environment_strings.emplace_back(*entry);
  }
  if (single_thread) environment_strings.emplace_back("VIPS_CONCURRENCY=1");
  else if (const char* concurrency = std::getenv("VIPS_CONCURRENCY")) {
    environment_strings.emplace_back(std::string("VIPS_CONCURRENCY=") + concurrency);
  }
  std::vector<char*> envp;
  for (std::string& entry : environment_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  // Looks the program up in PATH. The call returns an error number directly instead of setting
  // errno, so any nonzero value means that no child was started.
  if (posix_spawnp(&child, "vipsthumbnail", nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so it is repeated until the status
  // has been collected.
  while (waitpid(child, &status, 0) < 0) {
  }
  // A child killed by a signal has no exit status and counts as a failure, -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Shared body of both vips benchmarks, with separate output folders. Each iteration starts one
// process for the whole set, so process start-up is part of the measured time.
void vips_benchmark(benchmark::State& state, bool single_thread) {
  const auto& paths = file_set(static_cast<int>(state.range(0)));
  const fs::path out = files().root / (single_thread ? "vips1" : "vips");
  fs::create_directories(out);
  for (auto _ : state) {
    if (run_vipsthumbnail(paths, out, single_thread) != 0) {
      return state.SkipWithError("vipsthumbnail failed or is not installed (libvips-tools)");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(paths.size()));
  state.SetLabel(set_name(static_cast<int>(state.range(0))));
}

void BM_VipsThumbnail(benchmark::State& state) { vips_benchmark(state, false); }
void BM_VipsThumbnailOneThread(benchmark::State& state) { vips_benchmark(state, true); }

// Wall time is needed because the vips work happens in a child process, outside this process's CPU
// time. The argument, the iteration count and the real-time setting all become part of the run's
// name, which print_ratios spells out; change them in both places.
BENCHMARK(BM_QuistalThumbnails)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VipsThumbnail)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_VipsThumbnailOneThread)->Arg(0)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Remembers each run's real time per iteration so that the ratios can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // The adjusted time is per iteration in the benchmark's unit. All registrations use
      // milliseconds, so the stored values can be divided by each other.
      if (!run.error_occurred) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Must run after the benchmarks, since it reads the times that ReportRuns collected.
  void print_ratios() const {
    for (const char* set : {"0", "1", "2"}) {
      const auto ours = times_.find(std::string("BM_QuistalThumbnails/") + set + "/iterations:3/real_time");
      for (const char* vips : {"BM_VipsThumbnail", "BM_VipsThumbnailOneThread"}) {
        const auto theirs = times_.find(std::string(vips) + "/" + set + "/iterations:3/real_time");
        // A pair is left out when either side has no time, for example after an error or when a
        // filter excluded it.
        if (ours == times_.end() || theirs == times_.end()) continue;
        // Both sides handle the same files, so the throughput ratio is the inverse ratio of the
        // times: 300 ms for vips against 200 ms for ours prints 1.50.
        std::printf("throughput ratio %-4s quistal / %-26s = %.2f\n", set_name(std::stoi(set)), vips,
                    theirs->second / ours->second);
      }
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // A writable array, because mkdtemp replaces the X characters in place with the name it created.
  char pattern[] = "/tmp/quistal-thumbnail-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  files().root = pattern;
  std::printf("generating photos in %s ...\n", pattern);
  const quistal::bench::PhotoSize sizes[] = {
      {640, 480}, {1920, 1080}, {3000, 2000}, {4000, 3000}, {6000, 4000}};
  std::uint32_t seed = 1;
  for (const auto& size : sizes) {
    const std::string stem = std::to_string(size.width) + "x" + std::to_string(size.height);
    // Seeds run from 1 to 5, so the photos differ from one another while each run starts from the
    // same seeds. Both formats are written from the same pixels.
    const auto pixels = quistal::bench::generate_photo(size, seed++);
    const fs::path jpeg = files().root / (stem + ".jpg");
    const fs::path png = files().root / (stem + ".png");
    if (!quistal::bench::write_photo_jpeg(jpeg, size, pixels, 90) ||
        !quistal::bench::write_photo_png(png, size, pixels)) {
      std::fprintf(stderr, "failed to write the generated photos\n");
      return 1;
    }
    files().jpeg.push_back(jpeg);
    files().png.push_back(png);
  }

  // Photo generation is finished by now, so it does not count towards any measured time.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload does not throw on a file system error, so a failed cleanup leaves the
  // exit status at 0.
  fs::remove_all(files().root, ignored);
  return 0;
}
