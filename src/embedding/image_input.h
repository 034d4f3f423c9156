// The image encoder's input: a decoded image resized to the profile's size and laid out as
// 32-bit floats of shape [1, 3, height, width], planar in the channel order red, green, blue.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "embedding/runner_settings.h"
#include "platform/image/rgb_image.h"

namespace quistal::model_runner {

// The most memory that building one image input may take: the float tensor, the resized
// image and the resize's intermediate rows together.
inline constexpr std::uint64_t kImageInputBudgetBytes = std::uint64_t{1} << 30;

// Fails when the input for a `source`-sized image cannot be built at the configured size: a
// side of zero (a tensor without pixels) or more memory than kImageInputBudgetBytes. The text is
// the reason alone, without a prefix.
[[nodiscard]] std::expected<void, std::string> check_image_input_size(image::PixelSize source,
                                                                      const PreprocessingSettings& settings);

// The tensor values of an image already resized to the configured size: each channel value p
// becomes p * rescale_factor (or p when not rescaling), then (v - mean[c]) / std[c] when
// normalising, all in 32-bit floats, at index c * height * width + y * width + x.
[[nodiscard]] std::vector<float> image_tensor_values(const image::RgbImage& resized,
                                                     const PreprocessingSettings& settings);

}  // namespace quistal::model_runner
