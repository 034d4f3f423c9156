// GIF through giflib: the first frame, placed on the logical screen.
//
// Only the records up to the first image are read, so later frames of an animation cost
// nothing. Screen areas the frame does not cover stay black, as fully transparent pixels do
// once alpha is dropped; a transparent index keeps its palette colour for the same reason.
#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gif_lib.h>

#include "platform/image/decoders.h"

namespace quistal::image {
namespace {

struct GifReadContext {
  ByteSource* source = nullptr;
  std::string read_error;
};

int on_gif_read(GifFileType* gif, GifByteType* data, int length) {
  auto* context = static_cast<GifReadContext*>(gif->UserData);
  if (length <= 0) return 0;
  auto count = read_fully(*context->source, std::span(data, static_cast<std::size_t>(length)));
  if (!count) {
    context->read_error = count.error();
    return 0;
  }
  return static_cast<int>(*count);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int ignored = 0;
    DGifCloseFile(gif, &ignored);
  }
};

std::string gif_error_text(int code, const GifReadContext& context) {
  // A failed read surfaces from giflib as a generic read error; the system's reason is better.
  if (!context.read_error.empty()) return context.read_error;
  const char* text = GifErrorString(code);
  return text != nullptr ? std::string(text) : "GIF error " + std::to_string(code);
}

// Skips extension blocks until the first image descriptor has been read.
std::expected<void, std::string> read_until_first_image(GifFileType* gif,
                                                        const GifReadContext& context) {
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
      return std::unexpected(gif_error_text(gif->Error, context));
    }
    switch (type) {
      case IMAGE_DESC_RECORD_TYPE:
        if (DGifGetImageDesc(gif) == GIF_ERROR) {
          return std::unexpected(gif_error_text(gif->Error, context));
        }
        return {};
      case EXTENSION_RECORD_TYPE: {
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) {
          return std::unexpected(gif_error_text(gif->Error, context));
        }
        while (block != nullptr) {
          if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
            return std::unexpected(gif_error_text(gif->Error, context));
          }
        }
        break;
      }
      case TERMINATE_RECORD_TYPE:
        return std::unexpected(gif_error_text(D_GIF_ERR_NO_IMAG_DSCR, context));
      default:
        return std::unexpected(gif_error_text(D_GIF_ERR_WRONG_RECORD, context));
    }
  }
}

}  // namespace

std::expected<DecodedImage, std::string> decode_gif(ByteSource& source,
                                                    const DecodeRequest& request) {
  GifReadContext context;
  context.source = &source;
  int open_error = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&context, on_gif_read, &open_error));
  if (!gif) return std::unexpected(gif_error_text(open_error, context));

  const auto screen_width = static_cast<std::uint32_t>(std::max(gif->SWidth, 0));
  const auto screen_height = static_cast<std::uint32_t>(std::max(gif->SHeight, 0));
  if (auto fits = detail::check_budget(screen_width, screen_height,
                                       detail::pixel_bytes(screen_width, screen_height, 3),
                                       request);
      !fits) {
    return std::unexpected(fits.error());
  }
  if (auto found = read_until_first_image(gif.get(), context); !found) {
    return std::unexpected(found.error());
  }
  const GifImageDesc& frame = gif->Image;
  const ColorMapObject* palette = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
  if (palette == nullptr) return std::unexpected(std::string("image has no color table"));

  auto image = detail::allocate_rgb(screen_width, screen_height);
  if (!image) return std::unexpected(image.error());
  if (frame.Width <= 0 || frame.Height <= 0 || image->empty()) {
    return DecodedImage{std::move(*image), PixelSize{screen_width, screen_height}};
  }

  std::vector<GifPixelType> line;
  try {
    line.resize(static_cast<std::size_t>(frame.Width));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory"));
  }
  // Rows of an interlaced frame arrive in four passes: every 8th row from 0, every 8th
  // from 4, every 4th from 2, every 2nd from 1.
  static constexpr int kPassStart[] = {0, 4, 2, 1};
  static constexpr int kPassStep[] = {8, 8, 4, 2};
  const int passes = frame.Interlace ? 4 : 1;
  for (int pass = 0; pass < passes; ++pass) {
    const int start = frame.Interlace ? kPassStart[pass] : 0;
    const int step = frame.Interlace ? kPassStep[pass] : 1;
    for (int row = start; row < frame.Height; row += step) {
      const std::int64_t y = std::int64_t{frame.Top} + row;
      // Rows below the screen are never shown; a plain frame can stop reading at them.
      if (!frame.Interlace && y >= screen_height) break;
      if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) {
        return std::unexpected(gif_error_text(gif->Error, context));
      }
      if (y < 0 || y >= screen_height) continue;
      std::uint8_t* out = image->pixels.data() + static_cast<std::size_t>(y) * image->row_bytes();
      for (int column = 0; column < frame.Width; ++column) {
        const std::int64_t x = std::int64_t{frame.Left} + column;
        if (x < 0 || x >= screen_width) continue;
        const int index = line[static_cast<std::size_t>(column)];
        if (index >= palette->ColorCount) continue;
        const GifColorType& color = palette->Colors[index];
        std::uint8_t* pixel = out + static_cast<std::size_t>(x) * 3;
        pixel[0] = color.Red;
        pixel[1] = color.Green;
        pixel[2] = color.Blue;
      }
    }
  }
  return DecodedImage{std::move(*image), PixelSize{screen_width, screen_height}};
}

}  // namespace quistal::image
