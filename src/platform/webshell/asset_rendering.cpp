#include "platform/webshell/asset_rendering.h"

#include "platform/image/image_file.h"
#include "platform/image/image_format.h"
#include "platform/image/jpeg_encoder.h"

namespace quistal::webshell {

std::expected<std::vector<std::uint8_t>, std::string> render_reduced(const AssetAnswer& answer) {
    const auto failure = [&](const std::string& reason) {
        return std::unexpected("cannot render " + answer.file.string() + ": " + reason);
    };
    if (!answer.ok() || !answer.rendering_side) return failure("no rendering was asked");
    // Through the checked descriptor's own file, whatever happened to its name since.
    auto file = image::ImageFile::open(answer.opened.reopen_path());
    if (!file) return failure(file.error());
    auto detected = file->detect_format();
    if (!detected) return failure(detected.error());
    // As for thumbnails: the content decides, the name only when the content names nothing.
    std::string extension = answer.file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    const std::optional<image::ImageFormat> format = detected->has_value() ? *detected
                                                                            : image::format_from_extension(extension);
    const std::uint32_t side = *answer.rendering_side;
    auto reduced = file->decode_thumbnail(format, image::PixelSize{side, side});
    if (!reduced) return failure(reduced.error());
    auto encoded = image::encode_jpeg(*reduced);
    if (!encoded) return failure(encoded.error());
    return std::move(*encoded);
}

}  // namespace quistal::webshell
