#include "embedding/image_input.h"

#include <cstddef>

namespace quistal::model_runner {
namespace {

std::string size_text(std::uint32_t width, std::uint32_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace

std::expected<void, std::string> check_image_input_size(image::PixelSize source, const PreprocessingSettings& settings) {
    const std::uint32_t width = settings.image_width;
    const std::uint32_t height = settings.image_height;
    if (width == 0 || height == 0) {
        return std::unexpected("an image input of " + size_text(width, height) + " pixels has no values");
    }
    const auto too_large = [&] {
        return std::unexpected("an image input of " + size_text(width, height) + " pixels needs more than " +
                               std::to_string(kImageInputBudgetBytes) + " bytes");
    };
    // Each product of two 32-bit sides fits 64 bits; the factors are applied only once the
    // product is known to be small enough not to overflow.
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels > kImageInputBudgetBytes) return too_large();
    // Tensor (3 floats per pixel) and resized image (3 bytes per pixel).
    std::uint64_t bytes = pixels * (3 * sizeof(float) + 3);
    if (source != image::PixelSize{width, height} && source.width != 0 && source.height != 0) {
        // The resize first blends whole source rows into `height` rows of floats.
        const std::uint64_t row_values = std::uint64_t{source.width} * height;
        if (row_values > kImageInputBudgetBytes) return too_large();
        bytes += row_values * 3 * sizeof(float);
    }
    if (bytes > kImageInputBudgetBytes) return too_large();
    return {};
}

std::vector<float> image_tensor_values(const image::RgbImage& resized, const PreprocessingSettings& settings) {
    const std::size_t plane = std::size_t{resized.width} * resized.height;
    std::vector<float> values(plane * 3, 0.0F);
    const float scale = settings.do_rescale ? settings.rescale_factor : 1.0F;
    for (std::size_t pixel = 0; pixel < plane; ++pixel) {
        for (std::size_t channel = 0; channel < 3; ++channel) {
            float value = static_cast<float>(resized.pixels[pixel * 3 + channel]) * scale;
            if (settings.do_normalize) value = (value - settings.image_mean[channel]) / settings.image_std[channel];
            values[channel * plane + pixel] = value;
        }
    }
    return values;
}

}  // namespace quistal::model_runner
