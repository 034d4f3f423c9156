#include "platform/webshell/asset_rendering.h"

#include "platform/image/decoders.h"
#include "platform/image/image_file.h"
#include "platform/image/image_format.h"
#include "platform/image/jpeg_encoder.h"

namespace quistal::webshell {

image::DecodeMemoryPool& rendering_memory() {
    // Lives as long as the process: a rendering may still run while the process exits.
    static image::DecodeMemoryPool* const pool = new image::DecodeMemoryPool(image::kDefaultDecodeBudget);
    return *pool;
}

std::expected<std::vector<std::uint8_t>, RenderingFailure> render_reduced(const AssetAnswer& answer,
                                                                          image::DecodeMemoryPool& memory) {
    const auto failure = [&](RenderingRefusal refusal, const std::string& reason) {
        return std::unexpected(RenderingFailure{refusal, "cannot render " + answer.file.string() + ": " + reason});
    };
    if (!answer.ok() || !answer.rendering_side) return failure(RenderingRefusal::failed, "no rendering was asked");
    // Through the checked descriptor's own file, whatever happened to its name since.
    auto file = image::ImageFile::open(answer.opened.reopen_path());
    if (!file) return failure(RenderingRefusal::failed, file.error());
    auto detected = file->detect_format();
    if (!detected) return failure(RenderingRefusal::failed, detected.error());
    // As for thumbnails: the content decides, the name only when the content names nothing.
    std::string extension = answer.file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const std::optional<image::ImageFormat> format = detected->has_value() ? *detected
                                                                            : image::format_from_extension(extension);
    const std::uint32_t side = *answer.rendering_side;
    // Held until the JPEG is made: the decoded pixels live until then.
    image::DecodeMemoryClaim claim(memory);
    auto reduced = file->decode_thumbnail(format, image::PixelSize{side, side}, &claim);
    if (!reduced) {
        return failure(claim.over_budget() ? RenderingRefusal::over_budget : RenderingRefusal::undecodable,
                       reduced.error());
    }
    auto encoded = image::encode_jpeg(*reduced);
    if (!encoded) return failure(RenderingRefusal::failed, encoded.error());
    return std::move(*encoded);
}

}  // namespace quistal::webshell
