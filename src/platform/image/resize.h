// Resampling of decoded images.
//
// resize_triangle is the exact resize the image encoder's input needs: a two-pass triangle
// filter in 32-bit floats whose result is the same bit for bit on every build (the project
// compiles with -ffp-contract=off, so no multiply-add is fused). resize_fast and
// thumbnail_size serve thumbnails: fit in a box, enlarging small images, with cheap
// fixed-point area averaging (shrinking) or linear interpolation (enlarging).
//
// Pure functions; any thread. Memory use is bounded by the source and target sizes; running
// out of it is fatal, as everywhere else in the application.
#pragma once

#include "platform/image/rgb_image.h"

namespace quistal::image {

// Resizes to exactly `target`, aspect ratio not kept. Same size: a copy. A source with no
// pixels: black pixels of the target size. Otherwise first the height (rows blended into
// floats), then the width (rounded, clamped to 0..255), each with this filter: for output
// index i, centre = (i + 0.5) * ratio with ratio = source / target; source indices from
// floor(centre - support) to ceil(centre + support) (exclusive; held inside the image, at
// least one), support = max(ratio, 1); weight 1 - |j - (centre - 0.5)| / support, or 0 when
// negative; weights divided by their sum.
[[nodiscard]] RgbImage resize_triangle(const RgbImage& source, PixelSize target);

// The size of the thumbnail of a `source`-sized image in `box`: scaled by the smaller of the
// two box / source ratios, each side rounded to nearest (halves away from zero) and at least
// 1. A source with no pixels gives {0, 0}.
[[nodiscard]] PixelSize thumbnail_size(PixelSize source, PixelSize box);

// Resamples to `target` quickly: per axis an area average when shrinking, linear
// interpolation when enlarging, a copy when equal.
[[nodiscard]] RgbImage resize_fast(const RgbImage& source, PixelSize target);

}  // namespace quistal::image
