// Reduced renderings of local images for the `asset` scheme: what a card shows while the
// image's thumbnail is not made yet.
//
// A full-size original in a card makes the web view decode the whole image (a 5120x2880 PNG
// is 59 MB decoded, and no reduced decode exists for PNG), and keep much of it. Made here
// instead, with the image layer's thumbnail decode (a JPEG decoded at a reduced DCT scale, a PNG
// resampled row by row), within its decode budget, the card gets a small JPEG.
//
// Renderings running at once share one decode budget (`rendering_memory`): each is held to
// the budget on its own, and together they wait for one another rather than hold several
// budgets at once.
//
// Any thread; blocking (reads and decodes the file, and may wait for memory). Called only off
// the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/image/decode_memory.h"
#include "platform/webshell/asset_scope.h"

namespace quistal::webshell {

inline constexpr std::string_view kRenderingContentType = "image/jpeg";

// Why no rendering was made; the scheme answers each differently.
enum class RenderingRefusal {
    // Not a format or not content the image layer decodes (an AVIF, a JPEG cut short, a text
    // file): the web view may still show the original, as it did before renderings.
    undecodable,
    // Declares more pixels than the decode budget allows: the web view must not decode the
    // original whole either.
    over_budget,
    // Not read at all, or no rendering was asked.
    failed,
};

struct RenderingFailure {
    RenderingRefusal refusal = RenderingRefusal::failed;
    std::string message;
};

// The pool every rendering of the process takes its decode memory from: one decode budget.
[[nodiscard]] image::DecodeMemoryPool& rendering_memory();

// The rendering asked by `answer` (ok(), with rendering_side set): the image read through the
// answer's own descriptor, scaled to fit rendering_side pixels a side with its aspect kept (a
// smaller image is enlarged, as thumbnails are), as a JPEG at the thumbnails' quality. Its
// decode's memory comes from `memory`. Fails with the decoder's text and the refusal's kind.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, RenderingFailure> render_reduced(
    const AssetAnswer& answer, image::DecodeMemoryPool& memory = rendering_memory());

}  // namespace quistal::webshell
