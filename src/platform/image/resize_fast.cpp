// Thumbnail resampling in fixed point. Each source row is first narrowed to the target's
// width (so a large source is read once), then added into every output row whose taps cover
// it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/image/resize.h"
#include "platform/image/row_resampler.h"

namespace quistal::image {
namespace {

// 16 bits is the most that keeps the row sums (up to 255 << 8 times kWeightOne) in 32 bits.
constexpr int kWeightBits = 16;
constexpr std::uint32_t kWeightOne = 1u << kWeightBits;
// Narrowed rows keep 8 fractional bits: (value * kWeightOne) >> kNarrowShift.
constexpr int kNarrowShift = kWeightBits - 8;
constexpr int kFinalShift = kWeightBits + 8;

}  // namespace

RowResampler::Taps RowResampler::make_taps(std::uint32_t source_size, std::uint32_t target_size) {
  Taps taps;
  taps.first.reserve(target_size);
  taps.begin.reserve(std::size_t{target_size} + 1);
  std::vector<double> weights;
  // Fixed point through the running sum, so that every output's weights are non-negative and
  // sum to exactly kWeightOne (flat areas stay flat).
  const auto append = [&taps, &weights](double total) {
    double running = 0.0;
    std::int64_t previous = 0;
    for (const double weight : weights) {
      running += weight;
      const std::int64_t next = std::llround(running / total * kWeightOne);
      taps.weights.push_back(static_cast<std::uint32_t>(next - previous));
      previous = next;
    }
  };
  for (std::uint32_t i = 0; i < target_size; ++i) {
    taps.begin.push_back(static_cast<std::uint32_t>(taps.weights.size()));
    weights.clear();
    if (target_size < source_size) {
      // Area average: output i covers [i * S, (i + 1) * S) and source j covers
      // [j * T, (j + 1) * T), both in units of 1 / T of a source pixel.
      const std::uint64_t begin = std::uint64_t{i} * source_size;
      const std::uint64_t end = begin + source_size;
      const std::uint64_t first = begin / target_size;
      const std::uint64_t last = (end + target_size - 1) / target_size;  // exclusive
      for (std::uint64_t j = first; j < last; ++j) {
        const std::uint64_t overlap =
            std::min(end, (j + 1) * target_size) - std::max(begin, j * target_size);
        weights.push_back(static_cast<double>(overlap));
      }
      taps.first.push_back(static_cast<std::uint32_t>(first));
      append(static_cast<double>(source_size));
    } else {
      // Linear interpolation between the two nearest source pixel centres, held at the edges.
      const double centre =
          (i + 0.5) * static_cast<double>(source_size) / static_cast<double>(target_size) - 0.5;
      const double floor_centre = std::floor(centre);
      if (centre <= 0.0 || source_size == 1) {
        taps.first.push_back(0);
        weights.push_back(1.0);
      } else if (floor_centre >= source_size - 1) {
        taps.first.push_back(source_size - 1);
        weights.push_back(1.0);
      } else {
        const double fraction = centre - floor_centre;
        taps.first.push_back(static_cast<std::uint32_t>(floor_centre));
        weights.push_back(1.0 - fraction);
        weights.push_back(fraction);
      }
      append(1.0);
    }
  }
  taps.begin.push_back(static_cast<std::uint32_t>(taps.weights.size()));
  return taps;
}

RowResampler::RowResampler(PixelSize source, PixelSize target)
    : source_(source),
      target_(target),
      columns_(make_taps(source.width, target.width)),
      rows_(make_taps(source.height, target.height)),
      narrow_row_(std::size_t{target.width} * 3),
      sums_(std::size_t{target.width} * 3 * target.height, 0) {}

void RowResampler::add_row(const std::uint8_t* rgb) {
  if (next_row_ >= source_.height) return;
  const std::uint32_t y = next_row_++;
  std::uint16_t* narrow = narrow_row_.data();
  for (std::uint32_t x = 0; x < target_.width; ++x) {
    const std::uint8_t* pixel = rgb + std::size_t{columns_.first[x]} * 3;
    std::uint32_t red = 0;
    std::uint32_t green = 0;
    std::uint32_t blue = 0;
    for (std::uint32_t k = columns_.begin[x]; k < columns_.begin[x + 1]; ++k, pixel += 3) {
      const std::uint32_t weight = columns_.weights[k];
      red += weight * pixel[0];
      green += weight * pixel[1];
      blue += weight * pixel[2];
    }
    constexpr std::uint32_t half = 1u << (kNarrowShift - 1);
    *narrow++ = static_cast<std::uint16_t>((red + half) >> kNarrowShift);
    *narrow++ = static_cast<std::uint16_t>((green + half) >> kNarrowShift);
    *narrow++ = static_cast<std::uint16_t>((blue + half) >> kNarrowShift);
  }
  // The outputs whose taps cover row y are consecutive: both ends of the tap ranges grow with
  // the output index.
  while (first_open_output_ < target_.height && rows_.last(first_open_output_) < y) {
    ++first_open_output_;
  }
  const std::size_t values = narrow_row_.size();
  for (std::uint32_t output = first_open_output_;
       output < target_.height && rows_.first[output] <= y; ++output) {
    const std::uint32_t weight = rows_.weights[rows_.begin[output] + (y - rows_.first[output])];
    std::uint32_t* sums = sums_.data() + output * values;
    const std::uint16_t* in = narrow_row_.data();
    for (std::size_t n = 0; n < values; ++n) sums[n] += weight * in[n];
  }
}

RgbImage RowResampler::finish() {
  RgbImage result;
  result.width = target_.width;
  result.height = target_.height;
  result.pixels.resize(sums_.size());
  constexpr std::uint32_t half = 1u << (kFinalShift - 1);
  for (std::size_t n = 0; n < sums_.size(); ++n) {
    result.pixels[n] =
        static_cast<std::uint8_t>(std::min<std::uint32_t>((sums_[n] + half) >> kFinalShift, 255));
  }
  return result;
}

PixelSize thumbnail_size(PixelSize source, PixelSize box) {
  if (source.width == 0 || source.height == 0) return {0, 0};
  const double ratio = std::min(static_cast<double>(box.width) / source.width,
                                static_cast<double>(box.height) / source.height);
  const auto side = [ratio](std::uint32_t length) {
    const double scaled = std::round(static_cast<double>(length) * ratio);
    return static_cast<std::uint32_t>(std::clamp(scaled, 1.0, 4294967295.0));
  };
  return {side(source.width), side(source.height)};
}

RgbImage resize_fast(const RgbImage& source, PixelSize target) {
  if (source.size() == target) return source;
  if (source.empty() || target.width == 0 || target.height == 0) {
    RgbImage black;
    black.width = target.width;
    black.height = target.height;
    black.pixels.assign(std::size_t{target.width} * target.height * 3, 0);
    return black;
  }
  RowResampler resampler(source.size(), target);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    resampler.add_row(source.pixels.data() + y * source.row_bytes());
  }
  return resampler.finish();
}

}  // namespace quistal::image
