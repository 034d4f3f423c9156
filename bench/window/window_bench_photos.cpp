// Writes COUNT distinct photo-like JPEG files of real wallpaper sizes into FOLDERS subfolders of
// OUT (folder-00, folder-01, ...), on THREADS threads. Files already there are kept, so that an
// interrupted run resumes; each file is written under a temporary name and renamed when whole.
//
// Usage: window_bench_photos OUT COUNT FOLDERS THREADS

#include <atomic>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../image/photo_files.h"

namespace fs = std::filesystem;
using quistal::bench::PhotoSize;

namespace {

// The common desktop wallpaper sizes, from 5K down to 1440p.
constexpr PhotoSize kSizes[] = {{5120, 2880}, {3840, 2160}, {2560, 1440}};

bool read_count(std::string_view text, int& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size() && out > 0;
}

fs::path photo_path(const fs::path& out, int index, int folders, PhotoSize size) {
    char folder[32];
    char name[64];
    std::snprintf(folder, sizeof folder, "folder-%02d", index % folders);
    std::snprintf(name, sizeof name, "wallpaper-%05d-%ux%u.jpg", index, size.width, size.height);
    return out / folder / name;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 0;
    int folders = 0;
    int threads = 0;
    if (argc != 5 || !read_count(argv[2], count) || !read_count(argv[3], folders) || !read_count(argv[4], threads)) {
        std::fprintf(stderr, "usage: window_bench_photos OUT COUNT FOLDERS THREADS\n");
        return 2;
    }
    const fs::path out = argv[1];
    for (int folder = 0; folder < folders; ++folder) {
        fs::create_directories(photo_path(out, folder, folders, kSizes[0]).parent_path());
    }
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (int index = next++; index < count && !failed; index = next++) {
            // Each folder gets every size: the folder turns with the index, the size with each round.
            const PhotoSize size = kSizes[(index / folders) % std::size(kSizes)];
            const fs::path path = photo_path(out, index, folders, size);
            if (fs::exists(path)) continue;
            const auto rgb = quistal::bench::generate_photo(size, 90000 + static_cast<std::uint32_t>(index));
            fs::path partial = path;
            partial += ".part";
            std::error_code error;
            if (!quistal::bench::write_photo_jpeg(partial, size, rgb, 90) || (fs::rename(partial, path, error), error)) {
                std::fprintf(stderr, "window_bench_photos: cannot write %s\n", path.c_str());
                failed = true;
            }
        }
    };
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i) workers.emplace_back(work);
    workers.clear();
    return failed ? 1 : 0;
}
