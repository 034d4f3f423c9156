// Measures what a search costs as the collection grows: shards of 1k, 10k and 50k records of
// 768 dimensions are written once, then each is loaded and searched through LocalVectorStore
// and, for comparison, parsed by simdjson alone from memory (every value visited, nothing kept),
// once with a parser that is reused between parses and once with a new parser per parse, as a
// one-shot load must use. The ratios show the overhead of mapping the file, building records
// and scoring; the goal is at most 1.5. For the 50k shard it also times an upsert of 32 records.
// Every row reports the peak resident memory of its step (the mapped shard included).
//
// Usage: vector_store_bench [folder]   (default: a fresh folder in the temporary folder). The
// shards are removed at the end. Runs in about a minute; not part of the test suite.
#include <malloc.h>
#include <unistd.h>
#include <simdjson.h>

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
#include <vector>

#include "embedding/shard_file_io.h"
#include "embedding/vector_store.h"

namespace {

using quistal::vector_store::VectorRecord;
namespace vs = quistal::vector_store;

constexpr std::size_t kDimension = 768;
constexpr const char* kProfile = "siglip2_base";
constexpr const char* kVersion = "base-patch16-224";

// Reads a line such as "VmHWM:   123456 kB" of /proc/self/status, in MiB.
double status_mib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::strtod(line.c_str() + std::strlen(field) + 1, nullptr) / 1024.0;
    }
    return -1;
}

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
    result.before_mib = status_mib("VmRSS:");
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    result.peak_mib = status_mib("VmHWM:");
    std::ranges::sort(times);
    result.best_ms = times.front();
    result.median_ms = times[times.size() / 2];
    return result;
}

std::vector<float> random_unit_vector(std::mt19937& generator) {
    std::normal_distribution<float> normal;
    std::vector<float> vector(kDimension);
    float squares = 0;
    for (float& element : vector) {
        element = normal(generator);
        squares += element * element;
    }
    const float norm = std::sqrt(squares);
    for (float& element : vector) element /= norm;
    return vector;
}

VectorRecord random_record(std::mt19937& generator, std::uint64_t number) {
    char id[40];
    std::snprintf(id, sizeof id, "asset-%016" PRIx64, static_cast<std::uint64_t>(number * 0x9E3779B97F4A7C15ULL));
    VectorRecord record;
    record.assetId = id;
    record.modelProfileId = kProfile;
    record.modelVersion = kVersion;
    record.modality = "image";
    record.vectorStoreId = record.assetId + ":" + kProfile + ":" + kVersion + ":image";
    record.embeddingDim = kDimension;
    record.vector = random_unit_vector(generator);
    return record;
}

// simdjson alone: visits every value of the shard as the store's reader must, keeps nothing.
double parse_only(simdjson::ondemand::parser& parser, const simdjson::padded_string& bytes) {
    double checksum = 0;
    simdjson::ondemand::document document = parser.iterate(bytes);
    for (auto record : document["records"].get_array()) {
        for (auto field : record.get_object()) {
            const std::string_view key = field.unescaped_key();
            if (key == "vector") {
                for (double element : field.value().get_array()) checksum += element;
            } else if (key == "embeddingDim") {
                checksum += static_cast<double>(field.value().get_uint64().value());
            } else {
                checksum += static_cast<double>(field.value().get_string().value().size());
            }
        }
    }
    return checksum;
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
    const std::vector<float> query = random_unit_vector(generator);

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
        std::size_t hit_count = 0;
        const Measurement search = measure(large ? 2 : 5, [&] {
            auto hits = store.search(request);
            if (!hits) {
                std::fprintf(stderr, "%s\n", hits.error().c_str());
                std::exit(1);
            }
            hit_count = hits->size();
        });
        const Measurement load = measure(large ? 1 : 3, [&] {
            auto shard = vs::load_shard(shard_path);
            if (!shard || shard->records.size() != count) std::exit(1);
        });

        Measurement parse_warm;
        Measurement parse_fresh;
        {
            auto bytes = simdjson::padded_string::load(shard_path.string());
            if (bytes.error()) {
                std::fprintf(stderr, "cannot read %s\n", shard_path.c_str());
                return 1;
            }
            volatile double sink = 0;
            simdjson::ondemand::parser warm_parser;
            sink = sink + parse_only(warm_parser, bytes.value_unsafe());
            parse_warm = measure(large ? 2 : 5, [&] { sink = sink + parse_only(warm_parser, bytes.value_unsafe()); });
            parse_fresh = measure(large ? 1 : 3, [&] {
                simdjson::ondemand::parser fresh_parser;
                sink = sink + parse_only(fresh_parser, bytes.value_unsafe());
            });
        }

        print_row("write_shard (whole shard)", write);
        print_row("load + search, 60 hits", search);
        print_row("load_shard (all records kept)", load);
        print_row("simdjson alone, parser reused", parse_warm);
        print_row("simdjson alone, new parser", parse_fresh);
        std::printf("  ratio load+search / simdjson alone: %.2f with the parser reused, %.2f with a new parser"
                    " (goal <= 1.5; best times) [%zu hits]\n",
                    search.best_ms / parse_warm.best_ms, search.best_ms / parse_fresh.best_ms, hit_count);

        if (large) {
            std::uint64_t next_id = count;
            const Measurement upsert = measure(2, [&] {
                std::vector<VectorRecord> batch;
                for (int i = 0; i < 32; ++i) batch.push_back(random_record(generator, next_id++));
                if (auto upserted = store.upsert_records(batch); !upserted) {
                    std::fprintf(stderr, "%s\n", upserted.error().c_str());
                    std::exit(1);
                }
            });
            print_row("upsert of 32 records (appended)", upsert);
        }
        std::filesystem::remove_all(store.root());
    }
    if (own_folder) std::filesystem::remove_all(folder);
    return 0;
}
