// Real image files for the thumbnail tests: PNG through libpng, JPEG through the application's
// own encoder, and reading a written thumbnail back through the image layer.
#pragma once

#include <png.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ingest/thumbnails.h"
#include "platform/image/image_file.h"
#include "platform/image/jpeg_encoder.h"
#include "platform/image/rgb_image.h"

namespace quistal::thumbnails::testing {

namespace fs = std::filesystem;

// A deterministic pattern in which every channel varies; 3 (RGB) or 4 (RGBA) channels.
inline std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height, int channels,
                                         std::uint8_t alpha = 255) {
    std::vector<std::uint8_t> samples;
    samples.reserve(std::size_t{width} * height * static_cast<std::size_t>(channels));
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            samples.push_back(static_cast<std::uint8_t>((x * 37 + y * 11) % 256));
            samples.push_back(static_cast<std::uint8_t>((x * 5 + y * 53 + 17) % 256));
            samples.push_back(static_cast<std::uint8_t>((x * 91 + y * 3 + 101) % 256));
            if (channels == 4) samples.push_back(alpha);
        }
    }
    return samples;
}

inline void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height, int channels,
                      const std::vector<std::uint8_t>& samples) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = channels == 4 ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
    if (png_image_write_to_file(&image, path.c_str(), 0, samples.data(), 0, nullptr) == 0) {
        throw std::runtime_error("cannot write " + path.string() + ": " + image.message);
    }
}

inline void write_png(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    write_png(path, width, height, 3, pattern(width, height, 3));
}

inline void write_jpeg(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    image::RgbImage rgb{width, height, pattern(width, height, 3)};
    if (auto written = image::write_jpeg(path, rgb); !written) throw std::runtime_error(written.error());
}

inline std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The written thumbnail decoded again; it must be a JPEG.
inline image::RgbImage read_thumbnail(const fs::path& path) {
    auto file = image::ImageFile::open(path);
    if (!file) throw std::runtime_error(file.error());
    auto format = file->detect_format();
    if (!format || *format != image::ImageFormat::Jpeg) throw std::runtime_error(path.string() + " is no JPEG");
    auto decoded = file->decode(*format);
    if (!decoded) throw std::runtime_error(decoded.error());
    return std::move(*decoded);
}

// The names in a folder, sorted.
inline std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The real render, whose copies spend a shared budget: the copy that spends the last of it
// throws (once), as copying what a worker takes along can when memory runs out. A pass copies
// the render once for itself and at least once more for each worker it starts, so a budget of 4
// makes a later worker's start throw while the first ones render. Moves are free.
class RenderWithThrowingCopy {
public:
    RenderWithThrowingCopy(int copies, std::shared_ptr<std::atomic<int>> renders)
        : copies_left_(std::make_shared<std::atomic<int>>(copies)), renders_(std::move(renders)) {}
    RenderWithThrowingCopy(const RenderWithThrowingCopy& other)
        : copies_left_(other.copies_left_), renders_(other.renders_) {
        if (copies_left_->fetch_sub(1) == 1) throw std::runtime_error("no memory left for a worker");
    }
    RenderWithThrowingCopy(RenderWithThrowingCopy&&) noexcept = default;
    RenderWithThrowingCopy& operator=(const RenderWithThrowingCopy&) = delete;
    RenderWithThrowingCopy& operator=(RenderWithThrowingCopy&&) = delete;
    ~RenderWithThrowingCopy() = default;

    std::expected<image::PixelSize, std::string> operator()(const fs::path& source, const fs::path& destination) const {
        ++*renders_;
        return generate_thumbnail(source, destination);
    }

private:
    std::shared_ptr<std::atomic<int>> copies_left_;
    std::shared_ptr<std::atomic<int>> renders_;
};

}  // namespace quistal::thumbnails::testing
