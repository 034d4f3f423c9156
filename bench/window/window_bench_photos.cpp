// Writes COUNT distinct photo-like files of real wallpaper sizes into FOLDERS subfolders of OUT
// (folder-00, folder-01, ...), on THREADS threads, in the formats users' wallpaper folders hold:
// baseline and progressive JPEG, PNG and WebP. Files already there are kept, so that an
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

enum class Format { jpeg, progressive_jpeg, png, webp };

// Each folder's photos go through this cycle, in the shares of real wallpaper sets: 9 JPEG
// (4 of them progressive), 8 PNG, 3 WebP in 20, spread so that a few photos already hold every
// format. 20 is coprime to the 3 sizes, so each format comes in every size.
constexpr Format kCycle[] = {
    Format::jpeg, Format::png,  Format::progressive_jpeg, Format::png,  Format::webp,
    Format::jpeg, Format::png,  Format::progressive_jpeg, Format::png,  Format::jpeg,
    Format::png,  Format::webp, Format::progressive_jpeg, Format::png,  Format::jpeg,
    Format::png,  Format::progressive_jpeg, Format::webp, Format::png,  Format::jpeg};
static_assert(std::size(kCycle) % std::size(kSizes) != 0);

const char* extension(Format format) {
    switch (format) {
        case Format::png: return "png";
        case Format::webp: return "webp";
        default: return "jpg";
    }
}

bool read_count(std::string_view text, int& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size() && out > 0;
}

fs::path folder_path(const fs::path& out, int folder) {
    char name[32];
    std::snprintf(name, sizeof name, "folder-%02d", folder);
    return out / name;
}

fs::path photo_path(const fs::path& out, int index, int folders, PhotoSize size, Format format) {
    char name[64];
    std::snprintf(name, sizeof name, "wallpaper-%05d-%ux%u.%s", index, size.width, size.height,
                  extension(format));
    return folder_path(out, index % folders) / name;
}

bool write(const fs::path& path, Format format, PhotoSize size, const std::vector<std::uint8_t>& rgb) {
    switch (format) {
        case Format::jpeg: return quistal::bench::write_photo_jpeg(path, size, rgb, 90);
        case Format::progressive_jpeg: return quistal::bench::write_photo_jpeg(path, size, rgb, 90, true);
        case Format::png: return quistal::bench::write_photo_png(path, size, rgb);
        case Format::webp: return quistal::bench::write_photo_webp(path, size, rgb, 90);
    }
    return false;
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
    for (int folder = 0; folder < folders; ++folder) fs::create_directories(folder_path(out, folder));
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        for (int index = next++; index < count && !failed; index = next++) {
            // The folder turns with the index; within a folder, the size and the format turn
            // with each photo it gets.
            const int round = index / folders;
            const PhotoSize size = kSizes[round % std::size(kSizes)];
            const Format format = kCycle[round % std::size(kCycle)];
            const fs::path path = photo_path(out, index, folders, size, format);
            if (fs::exists(path)) continue;
            const auto rgb = quistal::bench::generate_photo(size, 90000 + static_cast<std::uint32_t>(index));
            fs::path partial = path;
            partial += ".part";
            std::error_code error;
            if (!write(partial, format, size, rgb) || (fs::rename(partial, path, error), error)) {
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
