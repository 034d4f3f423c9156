// The exact triangle resize. Every value is a 32-bit float computed in a fixed order; the
// loops are arranged for the cache, but each output still sums its terms in ascending source
// index, so the result does not depend on the arrangement.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/image/resize.h"

namespace quistal::image {
namespace {

// The filter along one axis: for each output index, the first source index and the
// normalised weights of the consecutive source indices that contribute to it.
struct AxisFilter {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> weight_begin;  // one more entry than outputs
  std::vector<float> weights;
};

float triangle(float x) {
  const float distance = std::fabs(x);
  return distance < 1.0f ? 1.0f - distance : 0.0f;
}

AxisFilter make_axis_filter(std::uint32_t source_size, std::uint32_t target_size) {
  AxisFilter filter;
  filter.first.reserve(target_size);
  filter.weight_begin.reserve(std::size_t{target_size} + 1);
  const float ratio = static_cast<float>(source_size) / static_cast<float>(target_size);
  const float scale = ratio < 1.0f ? 1.0f : ratio;
  const float support = 1.0f * scale;
  const std::int64_t last = std::int64_t{source_size} - 1;
  for (std::uint32_t i = 0; i < target_size; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * ratio;
    const std::int64_t left =
        std::clamp(static_cast<std::int64_t>(std::floor(centre - support)), std::int64_t{0}, last);
    const std::int64_t right = std::clamp(static_cast<std::int64_t>(std::ceil(centre + support)),
                                          left + 1, std::int64_t{source_size});
    const float offset_centre = centre - 0.5f;
    const std::size_t begin = filter.weights.size();
    float sum = 0.0f;
    for (std::int64_t j = left; j < right; ++j) {
      const float weight =
          triangle((static_cast<float>(static_cast<std::uint32_t>(j)) - offset_centre) / scale);
      filter.weights.push_back(weight);
      sum += weight;
    }
    for (std::size_t k = begin; k < filter.weights.size(); ++k) filter.weights[k] /= sum;
    filter.first.push_back(static_cast<std::uint32_t>(left));
    filter.weight_begin.push_back(static_cast<std::uint32_t>(begin));
  }
  filter.weight_begin.push_back(static_cast<std::uint32_t>(filter.weights.size()));
  return filter;
}

// Height pass for one output row: the weighted sum of its source rows, kept as floats in `out`
// (one source row wide). Rows are made one at a time and the width pass takes each at once, so a
// wallpaper's resize holds one row of floats instead of every output row's.
void resample_row(const RgbImage& source, const AxisFilter& filter, std::uint32_t y, std::vector<float>& out) {
  const std::size_t row_values = source.row_bytes();
  std::fill(out.begin(), out.end(), 0.0f);
  for (std::uint32_t k = filter.weight_begin[y]; k < filter.weight_begin[y + 1]; ++k) {
    const float weight = filter.weights[k];
    const std::uint8_t* in =
        source.pixels.data() + std::size_t{filter.first[y] + (k - filter.weight_begin[y])} * row_values;
    for (std::size_t n = 0; n < row_values; ++n) out[n] += static_cast<float>(in[n]) * weight;
  }
}

}  // namespace

RgbImage resize_triangle(const RgbImage& source, PixelSize target) {
  if (source.size() == target) return source;
  RgbImage result;
  result.width = target.width;
  result.height = target.height;
  result.pixels.assign(std::size_t{target.width} * target.height * 3, 0);
  if (source.empty() || result.pixels.empty()) return result;

  const AxisFilter rows = make_axis_filter(source.height, target.height);
  const AxisFilter filter = make_axis_filter(source.width, target.width);
  std::vector<float> row(source.row_bytes());
  for (std::uint32_t y = 0; y < target.height; ++y) {
    resample_row(source, rows, y, row);
    const float* in = row.data();
    std::uint8_t* out = result.pixels.data() + y * result.row_bytes();
    for (std::uint32_t x = 0; x < target.width; ++x) {
      const float* taps = in + std::size_t{filter.first[x]} * 3;
      float sum[3] = {0.0f, 0.0f, 0.0f};
      for (std::uint32_t k = filter.weight_begin[x]; k < filter.weight_begin[x + 1]; ++k) {
        const float weight = filter.weights[k];
        sum[0] += taps[0] * weight;
        sum[1] += taps[1] * weight;
        sum[2] += taps[2] * weight;
        taps += 3;
      }
      for (int channel = 0; channel < 3; ++channel) {
        *out++ = static_cast<std::uint8_t>(std::round(std::clamp(sum[channel], 0.0f, 255.0f)));
      }
    }
  }
  return result;
}

}  // namespace quistal::image
