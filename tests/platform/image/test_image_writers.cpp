/*
 * Builds small image files for tests by driving libpng, libjpeg, giflib, libtiff and libwebp, and
 * writes BMP by hand. Apart from TIFF, which goes straight to a path, the encoders return the file
 * as bytes, which write_file can put on disk for load to decode through ImageFile. Each encoder
 * remembers a failure, releases what the library holds and only then throws, so a broken fixture
 * stops the test instead of passing for a decoder's fault. For PNG and JPEG, whose libraries
 * report errors by longjmp, the jump lands in a helper that returns false, and the throw happens
 * in its caller.
 */
#include "test_image_writers.h"

#include "platform/image/image_file.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <webp/mux.h>

namespace quistal::image::testing {

// Runs open, format detection and decoding in that order; the first error ends the chain and is
// passed on as its text.
std::expected<RgbImage, std::string> load(const std::filesystem::path& path) {
  auto file = ImageFile::open(path);
  if (!file) return std::unexpected(file.error());
  auto format = file->detect_format();
  if (!format) return std::unexpected(format.error());
  return file->decode(*format);
}


// The sums wrap to a byte, which gives a repeatable pattern without a random generator: at x = 40,
// y = 0 and seed 0 red is 280, stored as 24. Each channel has its own factors, so swapped channels
// or axes show up in a comparison.
RgbImage pattern_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  RgbImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 3);
  std::size_t i = 0;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      image.pixels[i++] = static_cast<std::uint8_t>(x * 7 + y * 3 + seed * 11);
      image.pixels[i++] = static_cast<std::uint8_t>(x * 5 + y * 13 + seed * 29);
      image.pixels[i++] = static_cast<std::uint8_t>((x ^ y) * 9 + seed * 53);
    }
  }
  return image;
}

RgbImage flat_image(std::uint32_t width, std::uint32_t height, std::uint8_t red,
                    std::uint8_t green, std::uint8_t blue) {
  RgbImage image;
  image.width = width;
  image.height = height;
  for (std::size_t i = 0; i < std::size_t{width} * height; ++i) {
    image.pixels.insert(image.pixels.end(), {red, green, blue});
  }
  return image;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state too, so this one check covers both opening
  // and writing.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A file that cannot be opened gives an empty vector, not an exception.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// --- PNG -------------------------------------------------------------------------------------

namespace {

// The io pointer is the vector that png_bytes passed to png_set_write_fn, and it must live until
// the write struct is destroyed.
void on_png_write(png_structp png, png_bytep data, std::size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
// Does nothing, but has to be given: with a null callback libpng falls back on its own flush,
// which takes the io pointer for a FILE.
void on_png_flush(png_structp) {}

bool write_png_rows(png_structp png, png_infop info, const PngLayout& layout) {
  // A libpng error in any call below jumps back here. The locals of this function need no
  // destructor, so the jump skips none; the output vector belongs to the caller.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.color_type,
               layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty()) {
    png_set_PLTE(png, info, reinterpret_cast<png_const_colorp>(layout.palette.data()),
                 static_cast<int>(layout.palette.size() / 3));
  }
  // These are alpha values for palette entries, starting with entry 0. The null argument would be
  // the single transparent colour of a grey or RGB image, which this writer does not offer.
  if (!layout.transparency.empty()) {
    png_set_tRNS(png, info, layout.transparency.data(), static_cast<int>(layout.transparency.size()),
                 nullptr);
  }
  png_write_info(png, info);
  // Taken from the header set above, and rounded up to whole bytes: 5 pixels of 4 bits take 3
  // bytes. layout.rows has to be packed in the same way.
  const std::size_t stride = png_get_rowbytes(png, info);
  // Makes a cut-off file: the header still declares the full height, but only these rows follow.
  // The flush pushes the compressed rows out, since without png_write_end they could stay in
  // libpng's buffers.
  if (layout.rows_to_write) {
    for (std::uint32_t y = 0; y < *layout.rows_to_write; ++y) {
      png_write_row(png, layout.rows.data() + y * stride);
    }
    png_write_flush(png);
    return true;
  }
  const int passes = layout.interlaced ? png_set_interlace_handling(png) : 1;
  // Each Adam7 pass is handed all the full rows again, and libpng picks out the pixels that belong
  // to the pass.
  for (int pass = 0; pass < passes; ++pass) {
    for (std::uint32_t y = 0; y < layout.height; ++y) png_write_row(png, layout.rows.data() + y * stride);
  }
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

std::vector<std::uint8_t> png_bytes(const PngLayout& layout) {
  std::vector<std::uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, on_png_write, on_png_flush);
  const bool written = write_png_rows(png, info, layout);
  png_destroy_write_struct(&png, &info);
  if (!written) throw std::runtime_error("libpng failed to write the test image");
  return out;
}

// Sets only the size and the rows; bit depth and colour type are left at the defaults of
// PngLayout, which must fit three bytes per pixel.
std::vector<std::uint8_t> png_rgb_bytes(const RgbImage& image) {
  PngLayout layout;
  layout.width = image.width;
  layout.height = image.height;
  layout.rows = image.pixels;
  return png_bytes(layout);
}

// Makes a file that claims many more pixels than it holds. For 1000 x 50000 the decoded size would
// be 150,000,000 bytes, while only 3000 bytes of samples are made here.
std::vector<std::uint8_t> png_declaring(std::uint32_t width, std::uint32_t height) {
  // One row of noise: incompressible, so that libpng emits image data chunks for it.
  std::vector<std::uint8_t> row(std::size_t{width} * 3);
  std::uint32_t state = 1;
  for (auto& byte : row) {
    state = state * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods,
    // which would compress well.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return png_bytes({.width = width, .height = height, .rows = row, .rows_to_write = 1});
}

// --- JPEG ------------------------------------------------------------------------------------

namespace {

struct JpegWriteError {
  // Must stay the first member: the error handler gets a pointer to this manager and casts it to
  // the whole struct.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// Replaces libjpeg's default handler, which would end the test process. It must not return, since
// libjpeg does not expect to go on after an error.
[[noreturn]] void on_jpeg_write_error(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegWriteError*>(info->err)->jump, 1);
}

bool compress_jpeg(jpeg_compress_struct& info, JpegWriteError& error, unsigned char** buffer,
                   unsigned long* size, std::uint32_t width, std::uint32_t height, int components,
                   const std::uint8_t* samples, int quality, bool progressive) {
  // Set before the first libjpeg call, so that an error during creation lands here as well.
  if (setjmp(error.jump)) return false;
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, buffer, size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = components;
  // Has to be set before jpeg_set_defaults, which derives the colour space of the file from it.
  // Any count other than 1 or 3 is taken as CMYK, so it should be 4.
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&info);
  // Quality and progression come after jpeg_set_defaults, which would otherwise overwrite them.
  jpeg_set_quality(&info, quality, TRUE);
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(samples + std::size_t{info.next_scanline} * width *
                                                      static_cast<std::size_t>(components));
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  return true;
}

}  // namespace

std::vector<std::uint8_t> jpeg_bytes(std::uint32_t width, std::uint32_t height, int components,
                                     const std::vector<std::uint8_t>& samples, int quality,
                                     bool progressive) {
  jpeg_compress_struct info{};
  JpegWriteError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_jpeg_write_error;
  // Given a null buffer, jpeg_mem_dest allocates one with malloc and leaves freeing it to the
  // caller; jpeg_destroy_compress does not do it.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const bool written = compress_jpeg(info, error, &buffer, &size, width, height, components,
                                     samples.data(), quality, progressive);
  std::vector<std::uint8_t> out;
  if (written) out.assign(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  if (!written) throw std::runtime_error("libjpeg failed to write the test image");
  return out;
}

std::vector<std::uint8_t> jpeg_rgb_bytes(const RgbImage& image, int quality, bool progressive) {
  return jpeg_bytes(image.width, image.height, 3, image.pixels, quality, progressive);
}

// --- GIF -------------------------------------------------------------------------------------

namespace {

int on_gif_write(GifFileType* gif, const GifByteType* data, int length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(gif->UserData);
  out->insert(out->end(), data, data + length);
  // giflib compares this with the length it asked for and treats anything else as a write error.
  return length;
}

ColorMapObject* make_color_map(const std::vector<std::uint8_t>& triples) {
  if (triples.empty()) return nullptr;
  // giflib accepts only powers of two as a colour count, so the palette is padded with black. Five
  // colours are 15 bytes: the count goes from 2 to 4 to 8, and entries 5 to 7 are black.
  int count = 2;
  while (count * 3 < static_cast<int>(triples.size())) count *= 2;
  std::vector<GifColorType> colors(static_cast<std::size_t>(count), GifColorType{0, 0, 0});
  for (std::size_t i = 0; i * 3 < triples.size(); ++i) {
    colors[i] = GifColorType{triples[i * 3], triples[i * 3 + 1], triples[i * 3 + 2]};
  }
  return GifMakeMapObject(count, colors.data());
}

}  // namespace

std::vector<std::uint8_t> gif_bytes(int screen_width, int screen_height,
                                    const std::vector<std::uint8_t>& global_palette,
                                    const std::vector<GifFrame>& frames) {
  std::vector<std::uint8_t> out;
  int error = 0;
  GifFileType* gif = EGifOpen(&out, on_gif_write, &error);
  if (gif == nullptr) throw std::runtime_error("giflib failed to open a writer");
  // The graphic control extension written below belongs to GIF89a, so that version is asked for.
  EGifSetGifVersion(gif, true);
  ColorMapObject* global = make_color_map(global_palette);
  bool ok = EGifPutScreenDesc(gif, screen_width, screen_height, 8, 0, global) == GIF_OK;
  for (const GifFrame& frame : frames) {
    if (!ok) break;
    // The extension applies to the image that follows, so it must come before the image
    // descriptor. Frames without a transparent index get none, and so carry no delay either.
    if (frame.transparent_index) {
      GraphicsControlBlock control{};
      control.DisposalMode = DISPOSAL_UNSPECIFIED;
      control.DelayTime = 10;
      control.TransparentColor = *frame.transparent_index;
      GifByteType extension[4];
      const std::size_t length = EGifGCBToExtension(&control, extension);
      ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) ==
           GIF_OK;
    }
    ColorMapObject* local = make_color_map(frame.local_palette);
    ok = ok && EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height,
                                frame.interlaced, local) == GIF_OK;
    // giflib has made its own copy of the map by now, and freeing a null map is allowed.
    GifFreeMapObject(local);
    std::vector<int> row_order;
    if (frame.interlaced) {
      // giflib writes lines in the order it receives them, so the interlaced order is made here,
      // while frame.indices stays in order from top to bottom. A height of 5 gives rows 0, 4, 2,
      // 1, 3.
      for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (int row = start; row < frame.height; row += step) row_order.push_back(row);
      }
    } else {
      for (int row = 0; row < frame.height; ++row) row_order.push_back(row);
    }
    for (const int row : row_order) {
      if (!ok) break;
      auto* line = const_cast<GifPixelType*>(frame.indices.data() +
                                             static_cast<std::size_t>(row) * frame.width);
      ok = EGifPutLine(gif, line, frame.width) == GIF_OK;
    }
  }
  GifFreeMapObject(global);
  // Called even after a failure, because it also frees the writer.
  if (EGifCloseFile(gif, &error) != GIF_OK) ok = false;
  if (!ok) throw std::runtime_error("giflib failed to write the test image");
  return out;
}

// --- TIFF ------------------------------------------------------------------------------------

void write_tiff(const std::filesystem::path& path, const std::vector<TiffPage>& pages) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) throw std::runtime_error("libtiff failed to open " + path.string());
  bool ok = true;
  for (const TiffPage& page : pages) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, page.samples_per_pixel);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, page.bits_per_sample);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, page.photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, page.compression);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, page.orientation);
    // With strips of 4 rows, a taller page spans several strips, and a page cut short by
    // rows_to_write can lack whole strips.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 4);
    if (page.extra_sample != 0) {
      const std::uint16_t kinds[] = {page.extra_sample};
      TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, kinds);
    }
    if (!page.colormap.empty()) {
      // The map holds all reds, then all greens, then all blues. libtiff reads 2 to the power of
      // bits_per_sample entries from each pointer, so 8 bits need 256 entries per colour, 768 in
      // all, and the bit depth must be set first.
      const std::size_t entries = page.colormap.size() / 3;
      TIFFSetField(tiff, TIFFTAG_COLORMAP, page.colormap.data(), page.colormap.data() + entries,
                   page.colormap.data() + 2 * entries);
    }
    if (pages.size() > 1) {
      TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
    }
    // Computed from the tags, so width, sample count and bit depth must be set before this.
    const std::size_t stride = static_cast<std::size_t>(TIFFScanlineSize(tiff));
    const std::uint32_t rows = page.rows_to_write.value_or(page.height);
    for (std::uint32_t y = 0; y < rows && ok; ++y) {
      ok = TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(page.samples.data() + y * stride), y,
                             0) == 1;
    }
    // Ends the page and starts an empty directory, which is why each page sets all of its tags
    // again. After a failure the remaining pages write nothing.
    ok = ok && TIFFWriteDirectory(tiff) == 1;
  }
  TIFFClose(tiff);
  if (!ok) throw std::runtime_error("libtiff failed to write the test image");
}

// --- WebP ------------------------------------------------------------------------------------

std::vector<std::uint8_t> webp_lossless_bytes(std::uint32_t width, std::uint32_t height,
                                              const std::vector<std::uint8_t>& samples,
                                              bool with_alpha) {
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  // Keep the colour under fully transparent pixels, which the encoder would otherwise alter.
  config.exact = 1;
  WebPPicture picture;
  WebPPictureInit(&picture);
  // Keeps the imported pixels as ARGB. Without it the import would convert them to YUV, and the
  // result would no longer be exact.
  picture.use_argb = 1;
  picture.width = static_cast<int>(width);
  picture.height = static_cast<int>(height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  const int w = static_cast<int>(width);
  const bool ok = (with_alpha ? WebPPictureImportRGBA(&picture, samples.data(), w * 4)
                              : WebPPictureImportRGB(&picture, samples.data(), w * 3)) != 0 &&
                  WebPEncode(&config, &picture) != 0;
  // The bytes are copied before WebPMemoryWriterClear frees the writer's memory.
  std::vector<std::uint8_t> out;
  if (ok) out.assign(writer.mem, writer.mem + writer.size);
  WebPPictureFree(&picture);
  WebPMemoryWriterClear(&writer);
  if (!ok) throw std::runtime_error("libwebp failed to write the test image");
  return out;
}

// Each frame covers the whole canvas as RGBA, so it needs width * height * 4 bytes.
std::vector<std::uint8_t> animated_webp_bytes(std::uint32_t width, std::uint32_t height,
                                              const std::vector<std::vector<std::uint8_t>>& frames) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(w, h, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  config.exact = 1;
  bool ok = encoder != nullptr;
  int timestamp = 0;
  for (const auto& frame : frames) {
    if (!ok) break;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = w;
    picture.height = h;
    ok = WebPPictureImportRGBA(&picture, frame.data(), w * 4) != 0 &&
         WebPAnimEncoderAdd(encoder, &picture, timestamp, &config) != 0;
    WebPPictureFree(&picture);
    timestamp += 100;
  }
  WebPData data;
  WebPDataInit(&data);
  // The null frame marks the end time, from which the last frame gets its duration. Two frames
  // start at 0 and 100 ms and end at 200, so each is shown for 100 ms.
  ok = ok && WebPAnimEncoderAdd(encoder, nullptr, timestamp, nullptr) != 0 &&
       WebPAnimEncoderAssemble(encoder, &data) != 0;
  std::vector<std::uint8_t> out;
  if (ok) out.assign(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  if (!ok) throw std::runtime_error("libwebp failed to write the test animation");
  return out;
}

// --- BMP -------------------------------------------------------------------------------------

namespace {

// BMP stores numbers with the low byte first: 0x1234 becomes 34 12.
void put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  put16(out, static_cast<std::uint16_t>(value));
  put16(out, static_cast<std::uint16_t>(value >> 16));
}

}  // namespace

// Takes tightly packed rows from top to bottom, in the byte order of the file (blue, green, red
// for 24 bits), since the samples are copied unchanged. A negative height makes a top-down file. A
// 2 x 2 image of 24 bits has 6 bytes per row, padded to 8, so the file takes 54 + 16 = 70 bytes.
std::vector<std::uint8_t> bmp_bytes(const BmpLayout& layout) {
  const std::uint32_t rows = static_cast<std::uint32_t>(layout.height < 0 ? -layout.height : layout.height);
  const std::uint32_t width = static_cast<std::uint32_t>(layout.width);
  // Whole bytes only, so the depth has to be a multiple of 8.
  const std::size_t pixel_bytes = static_cast<std::size_t>(layout.bits_per_pixel / 8);
  const std::size_t row_bytes = width * pixel_bytes;
  // Rows are padded to a multiple of 4 bytes: 3 pixels of 24 bits are 9 bytes, stored as 12.
  const std::size_t stride = (row_bytes + 3) & ~std::size_t{3};
  const std::uint32_t header_bytes = 14 + 40 + static_cast<std::uint32_t>(layout.palette.size());
  std::vector<std::uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  put32(out, static_cast<std::uint32_t>(header_bytes + stride * rows));
  put32(out, 0);
  put32(out, header_bytes);
  put32(out, 40);  // BITMAPINFOHEADER
  put32(out, static_cast<std::uint32_t>(layout.width));
  // The sign survives as two's complement, so -2 is stored as FE FF FF FF and tells a reader that
  // the rows run downwards.
  put32(out, static_cast<std::uint32_t>(layout.height));
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(layout.bits_per_pixel));
  put32(out, 0);  // BI_RGB
  put32(out, static_cast<std::uint32_t>(stride * rows));
  put32(out, 2835);
  put32(out, 2835);
  // Palette entries take 4 bytes each, unlike the triples used for PNG and GIF.
  put32(out, static_cast<std::uint32_t>(layout.palette.size() / 4));
  put32(out, 0);
  out.insert(out.end(), layout.palette.begin(), layout.palette.end());
  for (std::uint32_t i = 0; i < rows; ++i) {
    // Bottom-up files store the last row first.
    const std::uint32_t row = layout.height < 0 ? i : rows - 1 - i;
    const auto* begin = layout.pixels.data() + row * row_bytes;
    out.insert(out.end(), begin, begin + row_bytes);
    out.insert(out.end(), stride - row_bytes, 0);
  }
  return out;
}

}  // namespace quistal::image::testing
