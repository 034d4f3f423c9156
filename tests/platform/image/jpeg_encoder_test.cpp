/*
 * Checks the JPEG encoder from two sides: libjpeg reads the header of the encoded bytes to confirm
 * the compression settings, and the image decoder reads a written file back to confirm size and
 * colours. The last test pins the error texts for an empty image and for an unwritable path.
 */
#include "platform/image/jpeg_encoder.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "platform/image/image_file.h"
#include "temp_dir.h"
#include "test_image_writers.h"

namespace quistal::image {
namespace {

using testing::TempDir;

// The manager has to stay the first member: libjpeg hands back a pointer to it, and on_read_error
// casts that to the whole struct to reach the jump buffer.
struct ReadError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, so control jumps back to the setjmp in
// read_header.
[[noreturn]] void on_read_error(j_common_ptr info) {
  std::longjmp(reinterpret_cast<ReadError*>(info->err)->jump, 1);
}

struct Header {
  int components = 0;
  int first_luma_quantizer = 0;
  int luma_horizontal_sampling = 0;
};

// The decompressor and error state belong to the caller, so they outlive the jump and header_of
// can release them on success and failure alike.
bool read_header(jpeg_decompress_struct& info, ReadError& error,
                 const std::vector<std::uint8_t>& bytes, Header& header) {
  if (setjmp(error.jump)) return false;
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), bytes.size());
  jpeg_read_header(&info, TRUE);
  header.components = info.num_components;
  header.first_luma_quantizer = info.quant_tbl_ptrs[0]->quantval[0];
  header.luma_horizontal_sampling = info.comp_info[0].h_samp_factor;
  return true;
}

Header header_of(const std::vector<std::uint8_t>& bytes) {
  // Zeroed so that destroying it also works if creation fails before libjpeg has set up its memory
  // manager.
  jpeg_decompress_struct info{};
  ReadError error{};
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = on_read_error;
  Header header;
  const bool ok = read_header(info, error, bytes, header);
  jpeg_destroy_decompress(&info);
  EXPECT_TRUE(ok);
  return header;
}

TEST(JpegEncoder, WritesQualitySeventyFiveColourJpeg) {
  const auto bytes = encode_jpeg(testing::pattern_image(64, 32));
  ASSERT_TRUE(bytes) << bytes.error();
  const Header header = header_of(*bytes);
  EXPECT_EQ(header.components, 3);
  // The standard luminance table starts at 16; quality 75 scales it by half.
  EXPECT_EQ(header.first_luma_quantizer, 8);
  // A luma factor of 2 against chroma's usual 1 means colour is stored at half the horizontal
  // resolution.
  EXPECT_EQ(header.luma_horizontal_sampling, 2);
}

TEST(JpegEncoder, WrittenFileDecodesToTheSameSizeAndColours) {
  TempDir dir;
  const RgbImage flat = testing::flat_image(320, 213, 200, 90, 30);
  const auto path = dir / "thumb.jpg";
  ASSERT_TRUE(write_jpeg(path, flat));
  // Replacing an existing file.
  ASSERT_TRUE(write_jpeg(path, flat));
  auto file = ImageFile::open(path);
  ASSERT_TRUE(file) << file.error();
  auto decoded = file->decode(ImageFormat::Jpeg);
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->size(), flat.size());
  for (std::size_t i = 0; i < flat.pixels.size(); ++i) {
    ASSERT_NEAR(decoded->pixels[i], flat.pixels[i], 2) << "byte " << i;
  }
}

TEST(JpegEncoder, FailuresCarryTheReason) {
  RgbImage empty;
  auto encoded = encode_jpeg(empty);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), "Empty JPEG image (DNL not supported)");

  TempDir dir;
  // The parent folder does not exist, and the write is expected to fail rather than create it.
  const auto path = dir / "missing" / "thumb.jpg";
  auto written = write_jpeg(path, testing::flat_image(2, 2, 1, 2, 3));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "failed to write image " + path.string() + ": No such file or directory");
}

}  // namespace
}  // namespace quistal::image
