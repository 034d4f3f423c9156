// Rendering one thumbnail file: the extension gate, the size limit, decoding with the fit-in-box
// resampling, and the write under a temporary name that is renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "ingest/image_files.h"
#include "ingest/thumbnails.h"
#include "platform/image/image_file.h"
#include "platform/image/image_format.h"
#include "platform/image/jpeg_encoder.h"

namespace quistal::thumbnails {
namespace {

namespace fs = std::filesystem;

std::string system_text(int error_number) {
    return std::system_category().message(error_number) + " (os error " + std::to_string(error_number) + ")";
}

// A file of our own beside `destination` whose name no other writer can be using: the renders of
// one asset by two workers or two passes each get their own, so neither can truncate or
// interleave the other's bytes. The leading "." keeps it apart from the "<asset id>.jpg" names.
std::expected<fs::path, std::string> reserve_temporary(const fs::path& destination) {
    fs::path pattern = destination;
    pattern.replace_filename("." + destination.filename().string() + ".XXXXXX");
    std::string name = pattern.string();
    const int descriptor = ::mkostemp(name.data(), O_CLOEXEC);
    if (descriptor < 0) return std::unexpected("failed to create " + name + ": " + system_text(errno));
    // mkostemp creates the file private to the owner; thumbnails get the usual file mode.
    const bool readable = ::fchmod(descriptor, 0644) == 0;
    const int mode_error = errno;
    ::close(descriptor);
    if (!readable) {
        ::unlink(name.c_str());
        return std::unexpected("failed to set the mode of " + name + ": " + system_text(mode_error));
    }
    return fs::path(std::move(name));
}

// Writes the JPEG under a temporary name and renames it over `destination`, so that a reader of
// `destination` sees the old file or the new one, never a part of either.
std::expected<void, std::string> write_replacing(const fs::path& destination, const image::RgbImage& thumbnail) {
    auto temporary = reserve_temporary(destination);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    if (auto written = image::write_jpeg(*temporary, thumbnail); !written) {
        ::unlink(temporary->c_str());
        return std::unexpected(std::move(written.error()));
    }
    if (::rename(temporary->c_str(), destination.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary->c_str());
        return std::unexpected("failed to replace " + destination.string() + ": " + system_text(error));
    }
    return {};
}

}  // namespace

std::expected<image::PixelSize, std::string> generate_thumbnail(const fs::path& source, const fs::path& destination) {
    // The scanner's extension rule also accepts heic, heif and avif, which the image layer
    // cannot decode; only extensions that name a decodable format pass.
    const std::optional<std::string> extension = scanner::image_extension(source);
    if (!extension) return std::unexpected(std::string(kUnsupportedFormat));
    const std::optional<image::ImageFormat> extension_format = image::format_from_extension(*extension);
    if (!extension_format) return std::unexpected(std::string(kUnsupportedFormat));

    struct stat metadata {};
    if (::stat(source.c_str(), &metadata) != 0) {
        return std::unexpected("failed to read metadata of " + source.string() + ": " + system_text(errno));
    }
    if (static_cast<std::uint64_t>(metadata.st_size) > kMaxSourceBytes) {
        return std::unexpected(std::string(kSourceTooLarge));
    }

    auto file = image::ImageFile::open(source);
    if (!file) return std::unexpected(std::move(file.error()));
    auto detected = file->detect_format();
    if (!detected) return std::unexpected(std::move(detected.error()));
    const image::ImageFormat format = detected->value_or(*extension_format);

    auto thumbnail = file->decode_thumbnail(format, image::PixelSize{kThumbnailSide, kThumbnailSide});
    if (!thumbnail) return std::unexpected(std::move(thumbnail.error()));
    if (auto written = write_replacing(destination, *thumbnail); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return thumbnail->size();
}

}  // namespace quistal::thumbnails
