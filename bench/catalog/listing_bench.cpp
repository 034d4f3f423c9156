// Measures the reload of a long asset listing as the page does it after every scan, watcher
// rescan and embedding run: the first 120 rows, then pages of 500 at growing offsets until the
// rows the user had paged through are read back, each call through `db::load_assets`, as the
// command calls it: on the connection the listing keeps, which reads on from where the last page
// ended while nothing has been committed since. A second round has another connection commit
// between every two calls, as while a thumbnail pass or an embedding run writes.
//
// Each catalogue is a real file written with bound INSERTs in one transaction: images spread
// over three active libraries and a paused one, catalogued in bursts (250 images share each
// second of `first_seen_at`, as a scan catalogues them), one in seven with a copy in a second
// folder of its library, one in 23 with a copy in another library, one in 31 with an older
// location it was moved away from, one in 97 missing, and most with a ready thumbnail.
//
// Each figure is the median and worst of 7 reloads, beside the deepest call and the page faults
// of a reload: a page cache filled anew (a connection of its own per call, as it was, or the
// kept one's after a commit) faults in memory unless the allocator kept it from before.
//
// Usage: listing_bench [folder]   (default: a fresh folder in the temporary folder, removed at
// the end; a given folder keeps the catalogues for a look at them afterwards).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "catalog/ids.h"
#include "catalog/initialize.h"
#include "catalog/listings.h"
#include "catalog/sqlite.h"
#include "../support/bench_library.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kImagesPerSecond = 250;
constexpr std::uint64_t kFirstPage = 120;
constexpr std::uint64_t kLaterPage = 500;
constexpr std::size_t kRowsReloaded = 10'000;
constexpr int kRepetitions = 7;

[[noreturn]] void fail(const std::string& message) { quistal::bench::bench_fail("listing_bench", message); }

template <typename T>
T need(std::expected<T, std::string> result) {
    if (!result) fail(result.error());
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// "YYYY-MM-DD HH:MM:SS", as SQLite's datetime('now') writes it, `seconds` after `start`.
std::string timestamp(std::time_t start, std::int64_t seconds) {
    const std::time_t at = start + static_cast<std::time_t>(seconds);
    std::tm parts{};
    gmtime_r(&at, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
}

struct Library {
    std::string id;
    std::string root;
    const char* status;
};

struct Catalogue {
    std::string sqlite_path;
    std::int64_t locations = 0;
    std::int64_t listed_rows = 0;
    std::int64_t ready_thumbnails = 0;
};

Catalogue build_catalogue(const fs::path& data, int images) {
    fs::remove_all(data);  // a given folder may hold the catalogue of an earlier run
    auto status = need(quistal::db::initialize(data));
    Catalogue catalogue{.sqlite_path = status.sqlite_path};
    auto connection = need(quistal::db::Connection::open(catalogue.sqlite_path));

    std::vector<Library> libraries;
    for (const auto& [root, library_status] : std::vector<std::pair<std::string, const char*>>{
             {"/home/designer/Photos", "active"},
             {"/home/designer/Projects", "active"},
             {"/media/designer/Archive", "active"},
             {"/media/designer/Old drive", "paused"}}) {
        libraries.push_back({quistal::db::library_id(quistal::db::library_path_key(root)), root, library_status});
    }

    need(connection.execute("BEGIN"));
    for (const Library& library : libraries) {
        need(connection.execute("INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
                                "VALUES (?1, ?2, ?3, ?4, '2025-03-01 09:00:00', '2025-03-01 09:00:00')",
                                {library.id, fs::path(library.root).filename().string(), library.root,
                                 library.status}));
    }
    auto asset = need(connection.prepare(
        "INSERT INTO assets (id, file_name, extension, mime_type, file_size, partial_hash, first_seen_at, "
        "last_seen_at, status) VALUES (?1, ?2, 'jpg', 'image/jpeg', ?3, ?4, ?5, ?6, ?7)"));
    auto location = need(connection.prepare(
        "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, last_seen_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
    auto thumbnail = need(connection.prepare(
        "INSERT INTO thumbnails (asset_id, thumb_path, width, height, status, generated_at, error) "
        "VALUES (?1, ?2, 320, 240, ?3, ?4, ?5)"));

    const std::time_t catalogued = 1'740'819'600;  // 2025-03-01 09:00:00 UTC
    const std::time_t rescanned = catalogued + 90 * 86'400;
    for (int i = 0; i < images; ++i) {
        // Four in ten in Photos, three in Projects, two in Archive, one in the paused drive.
        const int slot = i % 10;
        const Library& library = libraries[slot < 4 ? 0 : slot < 7 ? 1 : slot < 9 ? 2 : 3];
        const std::string name = "IMG_" + std::to_string(100'000 + i) + ".jpg";
        const std::string folder = "shoot-" + std::to_string(i / 180 % 60);
        const std::string id = quistal::db::asset_id(library.id, folder + "/" + name);
        const std::string first_seen = timestamp(catalogued, i / kImagesPerSecond);
        const std::string last_seen = timestamp(rescanned, i / (2 * kImagesPerSecond));
        asset.reset();
        need(asset.bind_all({id, name, std::int64_t{200'000} + i % 5'000'000,
                             "4096:" + std::to_string(i * 2654435761U), first_seen, last_seen,
                             i % 97 == 0 ? "missing" : "discovered"}));
        need(asset.execute());

        auto add_location = [&](const Library& at, const std::string& path, bool current) {
            location.reset();
            need(location.bind_all({quistal::db::location_id(at.id, path), id, at.id, path, current ? 1 : 0,
                                    first_seen, last_seen}));
            need(location.execute());
            ++catalogue.locations;
            if (current && std::string_view(at.status) == "active" && i % 97 != 0) ++catalogue.listed_rows;
        };
        add_location(library, library.root + "/" + folder + "/" + name, true);
        if (i % 7 == 0) add_location(library, library.root + "/selects/" + name, true);
        if (i % 23 == 0) {
            const Library& other = libraries[(slot < 4 ? 1 : 0)];
            add_location(other, other.root + "/from-" + fs::path(library.root).filename().string() + "/" + name, true);
        }
        if (i % 31 == 0) add_location(library, library.root + "/unsorted/" + name, false);

        if (i % 20 != 0) {
            thumbnail.reset();
            need(thumbnail.bind_all({id, "/home/designer/.local/share/quistal/thumbnails/" + id + ".jpg", "ready",
                                     last_seen, std::nullopt}));
            need(thumbnail.execute());
            ++catalogue.ready_thumbnails;
        } else if (i % 40 == 0) {
            thumbnail.reset();
            need(thumbnail.bind_all({id, "", "error", last_seen, "unsupported image"}));
            need(thumbnail.execute());
        }
    }
    need(connection.execute("COMMIT"));
    return catalogue;
}

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The page's reload: 120 rows, then pages of 500 until `kRowsReloaded` rows are read or the
// listing ends. Answers the milliseconds of the whole reload and of its deepest call, and the
// page faults taken.
struct Reload {
    double total_ms = 0;
    double deepest_ms = 0;
    std::size_t rows = 0;
    std::size_t calls = 0;
    long faults = 0;
};

// With `writer`, another connection commits between every two calls, as the thumbnail pass and
// the embedding run do while they write: the kept connection's pages and its note of where the
// last page ended are then of no use, and every call reads at its offset again.
Reload reload(const std::string& sqlite_path, quistal::db::Connection* writer = nullptr) {
    Reload done;
    const long faults_before = minor_faults();
    const auto start = Clock::now();
    while (done.rows < kRowsReloaded) {
        const std::uint64_t limit = done.rows == 0 ? kFirstPage : kLaterPage;
        if (writer != nullptr) {
            // A value that differs each time: SQLite commits an unchanged row as no change at all.
            static std::int64_t writes = 0;
            need(writer->execute("UPDATE libraries SET updated_at = ?1 WHERE id = "
                                 "(SELECT id FROM libraries ORDER BY id LIMIT 1)",
                                 {"write " + std::to_string(++writes)}));
        }
        const auto call_start = Clock::now();
        const auto page = need(quistal::db::load_assets(sqlite_path, limit, done.rows));
        done.deepest_ms = std::chrono::duration<double, std::milli>(Clock::now() - call_start).count();
        done.rows += page.size();
        ++done.calls;
        if (page.size() < limit) break;
    }
    done.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    done.faults = minor_faults() - faults_before;
    return done;
}

void measure(const fs::path& base, int images) {
    const auto setup_start = Clock::now();
    const Catalogue catalogue = build_catalogue(base / ("catalogue-" + std::to_string(images)), images);
    const double setup_seconds = std::chrono::duration<double>(Clock::now() - setup_start).count();
    std::printf("%d images, 4 libraries (3 active, 1 paused): %lld locations, %lld listed rows, %lld ready "
                "thumbnails; %d images per second of first_seen_at; written in %.1f s\n",
                images, static_cast<long long>(catalogue.locations), static_cast<long long>(catalogue.listed_rows),
                static_cast<long long>(catalogue.ready_thumbnails), kImagesPerSecond, setup_seconds);

    auto writer = need(quistal::db::Connection::open(catalogue.sqlite_path));
    for (const bool committing : {false, true}) {
        std::vector<Reload> runs;
        for (int run = 0; run < kRepetitions; ++run) {
            runs.push_back(reload(catalogue.sqlite_path, committing ? &writer : nullptr));
        }
        std::ranges::sort(runs, {}, &Reload::total_ms);
        std::vector<double> deepest;
        for (const Reload& run : runs) deepest.push_back(run.deepest_ms);
        std::ranges::sort(deepest);
        std::printf("  reload of %zu rows in %zu calls (120, then 500 each), %s, %d repetitions: median "
                    "%.1f ms, worst %.1f ms; deepest call median %.1f ms, worst %.1f ms; %ld page faults in "
                    "the median reload\n",
                    runs.front().rows, runs.front().calls,
                    committing ? "another connection committing between every two calls" : "catalogue unchanged",
                    kRepetitions, runs[runs.size() / 2].total_ms, runs.back().total_ms, deepest[deepest.size() / 2],
                    deepest.back(), runs[runs.size() / 2].faults);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const quistal::bench::BenchFolder folder("listing_bench", argc > 1 ? argv[1] : nullptr, "quistal-listing-bench");
    for (const int images : {20'000, 50'000}) measure(folder.path(), images);
    return 0;
}
