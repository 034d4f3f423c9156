// Measures what a search costs as the collection grows: shards of 1k, 10k and 50k records of
// 768 dimensions are written once (its JSON throughput is printed), then searched for 60 hits
// through LocalVectorStore three ways: streamed from the file with a cache that holds nothing
// (what every search did before shards were kept), the first search of a fresh cache (parses
// and keeps the shard), and warm (the shard held). Ratios: first search / streamed (goal <= 1),
// warm search / a bare single-threaded sequential dot-product scan of the same packed floats
// (goal <= 1.5); also warm searches that admit only the records of a set of asset ids (every one,
// then nine in ten), as the search commands run when many of the best hits are gone. For the 50k
// shard it also times an upsert of 32 records into the held shard against write()+fsync() of as
// many bytes into a new file (goal <= 2).
// Every row reports the peak resident memory of its step (the mapped shard included).
//
// Usage: vector_store_bench [folder]   (default: a fresh folder in the temporary folder). The
// shards are removed at the end. Runs in about a minute; not part of the test suite.
#include <malloc.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "../support/bench_memory.h"
#include "../support/bench_vectors.h"
#include "embedding/shard_file_io.h"
#include "embedding/vector_store.h"

namespace {

using quistal::vector_store::VectorRecord;
namespace vs = quistal::vector_store;

constexpr std::size_t kDimension = 768;
constexpr const char* kProfile = "siglip2_base";
constexpr const char* kVersion = "base-patch16-224";

// Starts a fresh peak-memory window at the current resident size.
void reset_peak_memory() {
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct Measurement {
    double best_ms = 0;
    double median_ms = 0;
    double peak_mib = 0;
    double before_mib = 0;
};

Measurement measure(int repetitions, const std::function<void()>& step) {
    std::vector<double> times;
    Measurement result;
    reset_peak_memory();
    result.before_mib = quistal::bench::status_mib("VmRSS:");
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    result.peak_mib = quistal::bench::status_mib("VmHWM:");
    std::ranges::sort(times);
    result.best_ms = times.front();
    result.median_ms = times[times.size() / 2];
    return result;
}

std::string asset_id(std::uint64_t number) {
    char id[40];
    std::snprintf(id, sizeof id, "asset-%016" PRIx64, static_cast<std::uint64_t>(number * 0x9E3779B97F4A7C15ULL));
    return id;
}

VectorRecord random_record(std::mt19937& generator, std::uint64_t number) {
    return quistal::bench::image_record(asset_id(number), kProfile, kVersion,
                                        quistal::bench::random_unit_vector(generator, kDimension));
}

void print_row(const char* what, const Measurement& m) {
    std::printf("  %-32s best %9.1f ms  median %9.1f ms  peak RSS %7.1f MiB (%.1f MiB before)\n", what, m.best_ms,
                m.median_ms, m.peak_mib, m.before_mib);
}

}  // namespace

int main(int argc, char** argv) {
    const bool own_folder = argc < 2;
    const std::filesystem::path folder =
        own_folder ? std::filesystem::temp_directory_path() / ("quistal-vector-bench-" + std::to_string(::getpid()))
                   : std::filesystem::path(argv[1]);
    std::filesystem::remove_all(folder / "vectors");
    std::mt19937 generator(20240611);
    const std::vector<float> query = quistal::bench::random_unit_vector(generator, kDimension);

    std::printf("vector store benchmark: %zu dimensions, shards in %s\n", kDimension, folder.c_str());
    for (const std::size_t count : {std::size_t{1000}, std::size_t{10000}, std::size_t{50000}}) {
        const bool large = count >= 50000;
        const vs::LocalVectorStore store(folder / "vectors" / std::to_string(count));
        const auto shard_path = store.shard_path(vs::ShardKey{kProfile, kVersion, "image", kDimension});
        Measurement write;
        {
            vs::VectorShard shard;
            shard.records.reserve(count);
            for (std::size_t i = 0; i < count; ++i) shard.records.push_back(random_record(generator, i));
            write = measure(1, [&] {
                if (auto written = vs::write_shard(shard_path, shard); !written) {
                    std::fprintf(stderr, "%s\n", written.error().c_str());
                    std::exit(1);
                }
            });
        }
        const auto file_bytes = std::filesystem::file_size(shard_path);
        std::printf("\n%zu records, shard of %.1f MiB\n", count, static_cast<double>(file_bytes) / (1024.0 * 1024.0));

        const vs::VectorSearchRequest request{kProfile, "image", query, kVersion, 60};
        const auto search_with = [&](const vs::LocalVectorStore& searcher) {
            auto hits = searcher.search(request);
            if (!hits || hits->size() != 60) {
                std::fprintf(stderr, "search failed\n");
                std::exit(1);
            }
        };
        // Before the cache every search streamed the file; a cache that holds nothing does that.
        const vs::LocalVectorStore streaming(store.root(), std::make_shared<vs::ShardCache>(0));
        const Measurement streamed = measure(large ? 2 : 5, [&] { search_with(streaming); });
        // The first search after start: parses the file once and keeps the packed shard.
        const Measurement cold = measure(large ? 2 : 5, [&] {
            search_with(vs::LocalVectorStore(store.root(), std::make_shared<vs::ShardCache>(std::size_t{4} << 30)));
        });
        search_with(store);
        const Measurement warm = measure(20, [&] { search_with(store); });
        // As the search commands rank when many of the best hits are gone: only the records of
        // listed assets (a hash set of ids) compete; every asset, then nine in ten.
        std::unordered_set<std::string, quistal::bench::TextHash, std::equal_to<>> listed;
        for (std::size_t i = 0; i < count; ++i) listed.insert(asset_id(i));
        const auto admitted_search = [&] {
            auto hits = store.search(request, [&](std::string_view id) { return listed.contains(id); });
            if (!hits || hits->size() != 60) {
                std::fprintf(stderr, "admitted search failed\n");
                std::exit(1);
            }
        };
        const Measurement admitted_all = measure(20, admitted_search);
        for (std::size_t i = 0; i < count; i += 10) listed.erase(asset_id(i));
        const Measurement admitted_most = measure(20, admitted_search);

        // The floor: one sequential dot product per record over the same packed floats, one thread.
        std::vector<float> packed;
        {
            auto shard = vs::load_shard(shard_path);
            if (!shard) std::exit(1);
            packed.reserve(count * kDimension);
            for (const VectorRecord& record : shard->records) packed.insert(packed.end(), record.vector.begin(), record.vector.end());
        }
        volatile float best_dot = 0;
        const Measurement bare = measure(20, [&] {
            float best = -2.0F;
            for (std::size_t r = 0; r < count; ++r) {
                const float* values = packed.data() + r * kDimension;
                float dot = 0.0F;
                for (std::size_t i = 0; i < kDimension; ++i) dot += query[i] * values[i];
                best = std::max(best, dot);
            }
            best_dot = best;
        });

        print_row("write_shard (whole shard)", write);
        std::printf("  write_shard throughput: %.0f MB/s of JSON\n",
                    static_cast<double>(file_bytes) / 1e6 / (write.best_ms / 1000.0));
        print_row("search, streamed (no cache)", streamed);
        print_row("first search (parse + keep)", cold);
        print_row("warm search (held shard)", warm);
        print_row("warm search, every asset admitted", admitted_all);
        print_row("warm search, 9 in 10 admitted", admitted_most);
        print_row("bare dot scan, 1 thread", bare);
        std::printf("  ratio first search / streamed search: %.2f (goal <= 1; best times)\n",
                    cold.best_ms / streamed.best_ms);
        std::printf("  ratio warm search admitting 9 in 10 / warm search: %.2f (best times)\n",
                    admitted_most.best_ms / warm.best_ms);
        std::printf("  ratio warm search / bare 1-thread dot scan: %.2f (goal <= 1.5; best times; the warm search"
                    " uses %u threads, sorts and builds the 60 hits)\n",
                    warm.best_ms / bare.best_ms, std::thread::hardware_concurrency());

        if (large) {
            std::uint64_t next_id = count;
            const Measurement upsert = measure(3, [&] {
                std::vector<VectorRecord> batch;
                for (int i = 0; i < 32; ++i) batch.push_back(random_record(generator, next_id++));
                if (auto upserted = store.upsert_records(batch); !upserted) {
                    std::fprintf(stderr, "%s\n", upserted.error().c_str());
                    std::exit(1);
                }
            });
            // The floor: the same number of bytes written to a new file and flushed.
            const std::string bytes(std::filesystem::file_size(shard_path), 'x');
            const std::filesystem::path plain = folder / "plain-write.bin";
            const Measurement raw = measure(3, [&] {
                const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                std::size_t done = 0;
                while (done < bytes.size()) {
                    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
                    if (n <= 0) std::exit(1);
                    done += static_cast<std::size_t>(n);
                }
                ::fsync(fd);
                ::close(fd);
            });
            std::filesystem::remove(plain);
            print_row("upsert of 32 records (appended)", upsert);
            print_row("write + fsync of as many bytes", raw);
            std::printf("  ratio upsert of 32 / write+fsync of the shard's bytes: %.2f (goal <= 2; best times)\n",
                        upsert.best_ms / raw.best_ms);
        }
        std::filesystem::remove_all(store.root());
    }
    if (own_folder) std::filesystem::remove_all(folder);
    return 0;
}
