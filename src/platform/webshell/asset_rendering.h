// Reduced renderings of local images for the `asset` scheme: what a card shows while the
// image's thumbnail is not made yet.
//
// A full-size original in a card makes the web view decode the whole image (a 5120x2880 PNG
// is 59 MB decoded, and no reduced decode exists for PNG), and keep much of it. Made here
// instead, with the image layer's thumbnail decode (a JPEG decoded at a reduced DCT scale, a PNG
// resampled row by row), within its decode budget, the card gets a small JPEG.
//
// Any thread; blocking (reads and decodes the file). Called only off the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/webshell/asset_scope.h"

namespace quistal::webshell {

inline constexpr std::string_view kRenderingContentType = "image/jpeg";

// The rendering asked by `answer` (ok(), with rendering_side set): the image read through the
// answer's own descriptor, scaled to fit rendering_side pixels a side with its aspect kept (a
// smaller image is enlarged, as thumbnails are), as a JPEG at the thumbnails' quality. Fails
// with the decoder's text for a file that is not a decodable image or is over the budget.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> render_reduced(const AssetAnswer& answer);

}  // namespace quistal::webshell
