// The fast thumbnail resampling as a stream: source rows go in top to bottom, one at a time,
// and the resampled image comes out at the end. A decoder that produces rows in order can
// shrink a large image this way without ever holding it whole.
//
// Per axis: an area average when shrinking, linear interpolation between pixel centres when
// enlarging, identity when equal; fixed-point weights. Memory: one row of the target's width
// and the target's sums.
//
// One thread at a time; owns its buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/image/rgb_image.h"

namespace quistal::image {

class RowResampler {
 public:
  // Both sizes must be non-zero.
  RowResampler(PixelSize source, PixelSize target);

  // Takes the next source row: source.width RGB pixels. Rows past the source's height are
  // ignored.
  void add_row(const std::uint8_t* rgb);
  // The target image; rows never added count as black.
  [[nodiscard]] RgbImage finish();

 private:
  // Taps along one axis: for each output, the first source index and fixed-point weights of
  // the consecutive source indices it blends.
  struct Taps {
    std::vector<std::uint32_t> first;
    std::vector<std::uint32_t> begin;  // into weights; one more entry than outputs
    std::vector<std::uint32_t> weights;
    [[nodiscard]] std::uint32_t last(std::uint32_t output) const {
      return first[output] + (begin[output + 1] - begin[output]) - 1;
    }
  };
  static Taps make_taps(std::uint32_t source_size, std::uint32_t target_size);

  PixelSize source_;
  PixelSize target_;
  Taps columns_;
  Taps rows_;
  std::vector<std::uint16_t> narrow_row_;  // the current source row at the target's width
  std::vector<std::uint32_t> sums_;        // target rows being accumulated
  std::uint32_t next_row_ = 0;
  std::uint32_t first_open_output_ = 0;    // outputs before it no longer take rows
};

}  // namespace quistal::image
