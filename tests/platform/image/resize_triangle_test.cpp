/*
 * Checks resize_triangle in two ways: small cases whose expected pixels are worked out by hand,
 * and random images compared with reference_resize, a slow and plain form of the same filter.
 * taps_for finds the sources and weights behind one output position; reference_resize applies them
 * to the height first and then to the width, with floats in between. The comparison allows no
 * tolerance, so the order of the float operations in the reference matters too. The random images
 * come from fixed seeds, so a failing run can be repeated.
 */
#include "platform/image/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quistal::image {
namespace {

RgbImage grey_row(std::vector<std::uint8_t> values, std::uint32_t height = 1) {
  RgbImage image;
  image.width = static_cast<std::uint32_t>(values.size());
  image.height = height;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (const std::uint8_t v : values) image.pixels.insert(image.pixels.end(), {v, v, v});
  }
  return image;
}

std::vector<std::uint8_t> red_channel(const RgbImage& image) {
  std::vector<std::uint8_t> red;
  for (std::size_t i = 0; i < image.pixels.size(); i += 3) red.push_back(image.pixels[i]);
  return red;
}

// The generator moves on with each image, so adding or reordering calls changes the images that
// follow.
RgbImage random_image(std::uint32_t width, std::uint32_t height, std::mt19937& random) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 3);
  std::uniform_int_distribution<int> value(0, 255);
  for (auto& p : image.pixels) p = static_cast<std::uint8_t>(value(random));
  return image;
}

// The filter as its description reads, one output value at a time, height first: an
// independent transcription that the optimised loops must match bit for bit.
struct Taps {
  // Index of the first source. weights[k] belongs to source left + k, and the weights are divided
  // by their sum so that brightness is kept.
  std::int64_t left = 0;
  std::vector<float> weights;
};

Taps taps_for(std::uint32_t source, std::uint32_t target, std::uint32_t i) {
  const float ratio = static_cast<float>(source) / static_cast<float>(target);
  // Enlarging gives a ratio below 1; the support then stays at one source pixel, so that
  // neighbours are still blended.
  const float support = std::max(ratio, 1.0f);
  const float centre = (static_cast<float>(i) + 0.5f) * ratio;
  std::int64_t left = static_cast<std::int64_t>(std::floor(centre - support));
  // The clamps keep the window inside the source with at least one tap. From 1 source to 3
  // outputs, output 0 has its centre at 1/6: left goes from -1 to 0, right from 2 to 1, and the
  // single weight of 2/3 becomes 1 once divided by the sum.
  left = std::min<std::int64_t>(std::max<std::int64_t>(left, 0), source - 1);
  std::int64_t right = static_cast<std::int64_t>(std::ceil(centre + support));
  right = std::min<std::int64_t>(std::max<std::int64_t>(right, left + 1), source);
  Taps taps{left, {}};
  float sum = 0.0f;
  for (std::int64_t j = left; j < right; ++j) {
    const float weight =
        1.0f - std::fabs(static_cast<float>(j) - (centre - 0.5f)) / support;
    // The window is rounded outwards, so its end can lie past the triangle. From 3 sources to 2
    // outputs, output 0 gives source 2 the weight 1 - 1.75 / 1.5, about -0.17, which must count as
    // 0.
    taps.weights.push_back(weight < 0.0f ? 0.0f : weight);
    sum += taps.weights.back();
  }
  for (float& w : taps.weights) w /= sum;
  return taps;
}

RgbImage reference_resize(const RgbImage& source, std::uint32_t width, std::uint32_t height) {
  // Target height by source width, kept unrounded: rounding here as well would change some final
  // values.
  std::vector<float> rows(std::size_t{source.width} * height * 3);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps taps = taps_for(source.height, height, y);
    for (std::uint32_t x = 0; x < source.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < taps.weights.size(); ++k) {
          const std::size_t row = static_cast<std::size_t>(taps.left) + k;
          sum += static_cast<float>(source.pixels[(row * source.width + x) * 3 + c]) * taps.weights[k];
        }
        rows[(std::size_t{y} * source.width + x) * 3 + c] = sum;
      }
    }
  }
  RgbImage out;
  out.width = width;
  out.height = height;
  out.pixels.resize(std::size_t{width} * height * 3);
  for (std::uint32_t x = 0; x < width; ++x) {
    const Taps taps = taps_for(source.width, width, x);
    for (std::uint32_t y = 0; y < height; ++y) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < taps.weights.size(); ++k) {
          const std::size_t column = static_cast<std::size_t>(taps.left) + k;
          sum += rows[(std::size_t{y} * source.width + column) * 3 + c] * taps.weights[k];
        }
        out.pixels[(std::size_t{y} * width + x) * 3 + c] =
            static_cast<std::uint8_t>(std::round(std::min(std::max(sum, 0.0f), 255.0f)));
      }
    }
  }
  return out;
}

TEST(ResizeTriangle, OnePixelEnlargedToThreeByThreeRepeatsIt) {
  RgbImage one;
  one.width = 1;
  one.height = 1;
  one.pixels = {10, 200, 77};
  const RgbImage out = resize_triangle(one, {3, 3});
  ASSERT_EQ(out.size(), (PixelSize{3, 3}));
  for (std::size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(out.pixels[i * 3], 10);
    EXPECT_EQ(out.pixels[i * 3 + 1], 200);
    EXPECT_EQ(out.pixels[i * 3 + 2], 77);
  }
}

TEST(ResizeTriangle, FourToTwoWeighsTheNearestSourcesMost) {
  // Ratio 2, support 2: output 0 centres at 0.5 over sources 0..2 with weights 0.75, 0.75,
  // 0.25 (divided by 1.75); output 1 centres at 2.5 over sources 1..3 with 0.25, 0.75, 0.75.
  // (10*3 + 20*3 + 30) / 7 = 17.14 and (20 + 30*3 + 40*3) / 7 = 32.86.
  const RgbImage out = resize_triangle(grey_row({10, 20, 30, 40}), {2, 1});
  EXPECT_EQ(red_channel(out), (std::vector<std::uint8_t>{17, 33}));
}

TEST(ResizeTriangle, SqueezingTheWidthByHalfUsesOneThreeThreeOneEighths) {
  // 448 x 224 to 224 x 224: the height keeps its rows exactly; inside, output x blends
  // sources 2x-1 .. 2x+2 by 1/8, 3/8, 3/8, 1/8; at the left edge sources 0..2 by 3/7, 3/7, 1/7.
  std::vector<std::uint8_t> values(448);
  for (std::size_t x = 0; x < values.size(); ++x) values[x] = static_cast<std::uint8_t>((x * 37) % 251);
  const RgbImage out = resize_triangle(grey_row(values, 224), {224, 224});
  ASSERT_EQ(out.size(), (PixelSize{224, 224}));
  // Holds for x from 1 to 222, where all four sources exist. For x = 1 they are 37, 74, 111 and
  // 148, and (37 + 222 + 333 + 148) / 8 = 92.5, so a half must round up to 93.
  const auto expected_at = [&](std::size_t x) {
    const double sum = values[2 * x - 1] + 3.0 * values[2 * x] + 3.0 * values[2 * x + 1] +
                       values[2 * x + 2];
    return static_cast<int>(std::floor(sum / 8.0 + 0.5));
  };
  for (const std::size_t x : {std::size_t{1}, std::size_t{2}, std::size_t{57}, std::size_t{111},
                              std::size_t{200}}) {
    for (const std::size_t y : {std::size_t{0}, std::size_t{100}, std::size_t{223}}) {
      EXPECT_EQ(out.pixels[(y * 224 + x) * 3], expected_at(x)) << "x " << x << " y " << y;
    }
  }
  // (0 * 3 + 37 * 3 + 74) / 7 = 26.43
  EXPECT_EQ(out.pixels[0], 26);
}

// At ratio 1 the pixel itself weighs 1 and its neighbours on both sides weigh 0, so nothing is
// blended.
TEST(ResizeTriangle, SameSizeIsAnExactCopy) {
  std::mt19937 random(7);
  const RgbImage source = random_image(224, 224, random);
  EXPECT_EQ(resize_triangle(source, {224, 224}), source);
}

TEST(ResizeTriangle, ImageWithoutPixelsBecomesBlack) {
  RgbImage empty;
  empty.width = 0;
  empty.height = 5;
  const RgbImage out = resize_triangle(empty, {4, 3});
  ASSERT_EQ(out.size(), (PixelSize{4, 3}));
  EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(4 * 3 * 3, 0));
}

// The sizes mix enlarging and shrinking, also with one direction each way in the same image, as in
// 3 x 1000 to 224 x 224. For 50 x 50 to 1 x 1 the window spans the whole source.
TEST(ResizeTriangle, MatchesTheFilterAsDescribedBitForBit) {
  std::mt19937 random(42);
  const PixelSize cases[][2] = {
      {{640, 480}, {224, 224}}, {{225, 223}, {224, 224}}, {{100, 37}, {224, 224}},
      {{3, 1000}, {224, 224}},  {{997, 5}, {384, 384}},   {{224, 224}, {113, 301}},
      {{1, 1}, {7, 2}},         {{50, 50}, {1, 1}},
  };
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(std::to_string(from.width) + "x" + std::to_string(from.height) + " to " +
                 std::to_string(to.width) + "x" + std::to_string(to.height));
    const RgbImage source = random_image(from.width, from.height, random);
    EXPECT_EQ(resize_triangle(source, to), reference_resize(source, to.width, to.height));
  }
}

}  // namespace
}  // namespace quistal::image
