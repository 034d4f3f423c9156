// What the catalogue benchmarks share: the folder a run works in (given on the command line, or
// a fresh temporary one removed at the end) and a library registered on a generated tree, as
// the library commands would register it.
//
// Failures end the benchmark with a message on standard error (bench_fail).
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "catalog/ids.h"
#include "catalog/sqlite.h"
#include "domain/library_records.h"

namespace quistal::bench {

[[noreturn]] inline void bench_fail(const char* benchmark, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", benchmark, message.c_str());
    std::exit(1);
}

// The number of files to generate: the first argument when given, else `fallback`; a library
// holds 1 to 50,000.
inline int file_count_argument(const char* benchmark, int argc, char** argv, int fallback) {
    const int files = argc > 1 ? std::atoi(argv[1]) : fallback;
    if (files <= 0 || files > 50'000) bench_fail(benchmark, "the number of files must be 1 to 50000");
    return files;
}

// The folder of one run: `given` when there is one (created when absent, kept afterwards),
// else a fresh folder in the temporary folder named after `prefix`, removed when this ends.
class BenchFolder {
public:
    BenchFolder(const char* benchmark, const char* given, const std::string& prefix) : own_(given == nullptr) {
        if (own_) {
            std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
            if (::mkdtemp(pattern.data()) == nullptr) bench_fail(benchmark, "cannot create a temporary folder");
            path_ = pattern;
        } else {
            path_ = given;
            std::filesystem::create_directories(path_);
        }
    }
    ~BenchFolder() {
        if (!own_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    BenchFolder(const BenchFolder&) = delete;
    BenchFolder& operator=(const BenchFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    bool own_;
    std::filesystem::path path_;
};

// Adds an active library on `root` to the catalogue and answers the folder as a scan takes it.
inline models::SourceFolder register_library(const char* benchmark, const std::string& sqlite_path,
                                             const std::filesystem::path& root) {
    const std::string path = root.string();
    const std::string id = db::library_id(db::library_path_key(path));
    auto connection = db::Connection::open(sqlite_path);
    if (!connection) bench_fail(benchmark, connection.error());
    auto added = connection->execute(
        "INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, 'active', datetime('now'), datetime('now'))",
        {id, root.filename().string(), path});
    if (!added) bench_fail(benchmark, added.error());
    return models::SourceFolder{.id = id, .name = root.filename().string(), .path = path,
                                .sizeLabel = "Scanning", .selected = true, .status = "indexing"};
}

}  // namespace quistal::bench
