#include "platform/image/pixel_buffers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "../../support/child_process.h"
#include "platform/image/image_file.h"
#include "temp_dir.h"
#include "test_image_writers.h"

namespace quistal::image {
namespace {

using testing::TempDir;

TEST(PixelBuffers, ADecodeReusesTheBufferOfAFinishedOneAndStillStartsFromBlack) {
  TempDir dir;
  const auto white = dir.path() / "white.png";
  testing::write_file(white, testing::png_rgb_bytes(testing::flat_image(6, 4, 255, 255, 255)));
  // Frame one covers only the middle of the screen; the rest stays black.
  const auto framed = dir.path() / "framed.gif";
  testing::GifFrame frame{.left = 2, .top = 1, .width = 3, .height = 2, .indices = {1, 1, 1, 1, 1, 1}};
  testing::write_file(framed, testing::gif_bytes(6, 4, {0, 0, 0, 250, 10, 10}, {frame}));

  const PixelBufferKeeping keeping;
  auto first = testing::load(white);
  ASSERT_TRUE(first) << first.error();
  const std::uint8_t* memory = first->pixels.data();
  keep_pixel_buffer(std::move(first->pixels));
  ASSERT_EQ(kept_pixel_buffer_count(), 1U);

  auto second = testing::load(framed);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->pixels.data(), memory) << "the finished decode's buffer was not reused";
  EXPECT_EQ(kept_pixel_buffer_count(), 0U);
  ASSERT_EQ(second->pixels.size(), 6U * 4U * 3U);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) {
      const bool in_frame = x >= 2 && x < 5 && y >= 1 && y < 3;
      const std::uint8_t* p = second->pixels.data() + (y * 6 + x) * 3;
      EXPECT_EQ((std::vector<std::uint8_t>{p[0], p[1], p[2]}),
                in_frame ? (std::vector<std::uint8_t>{250, 10, 10}) : (std::vector<std::uint8_t>{0, 0, 0}))
          << "at " << x << "," << y;
    }
  }
}

std::vector<std::uint8_t> filled(std::size_t bytes) { return std::vector<std::uint8_t>(bytes, 0xAB); }

TEST(PixelBuffers, OnlyTheLargestAreKeptAndOnlyWhileAKeepingLives) {
  // Without a keeping, a buffer handed back is freed.
  keep_pixel_buffer(filled(1000));
  EXPECT_EQ(kept_pixel_buffer_count(), 0U);

  std::optional<PixelBufferKeeping> outer(std::in_place);
  {
    const PixelBufferKeeping inner;
    keep_pixel_buffer(filled(1000));
    keep_pixel_buffer(filled(3000));
    keep_pixel_buffer(filled(2000));
    EXPECT_EQ(kept_pixel_buffer_count(), kKeptPixelBuffers);
  }
  // The inner keeping's end leaves them for the outer one.
  EXPECT_EQ(kept_pixel_buffer_count(), kKeptPixelBuffers);

  // The smallest that holds the bytes, zeroed to the size asked; then the other one.
  const auto fits_1500 = take_pixel_buffer(1500);
  EXPECT_EQ(fits_1500.capacity(), 2000U);
  EXPECT_EQ(fits_1500, std::vector<std::uint8_t>(1500, 0));
  // Too large for the one left, or too small to take it: a new buffer, and the kept one stays.
  for (const std::size_t bytes : {std::size_t{5000}, std::size_t{3000 / kMostTimesLarger - 1}}) {
    const auto fresh = take_pixel_buffer(bytes);
    EXPECT_EQ(fresh, std::vector<std::uint8_t>(bytes, 0));
    EXPECT_EQ(kept_pixel_buffer_count(), 1U) << bytes << " bytes";
  }
  EXPECT_EQ(take_pixel_buffer(2500).capacity(), 3000U);

  keep_pixel_buffer(filled(4000));
  outer.reset();
  EXPECT_EQ(kept_pixel_buffer_count(), 0U);
  keep_pixel_buffer(filled(4000));
  EXPECT_EQ(kept_pixel_buffer_count(), 0U);
}

TEST(PixelBuffers, DecodersOnManyThreadsNeverShareABuffer) {
  // Each thread takes buffers of varied sizes, writes its own mark into all of them, lets the
  // others run, checks that the mark is still whole and hands the buffer back.
  const PixelBufferKeeping keeping;
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> spoiled{0};
  std::atomic<int> not_zeroed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      std::uniform_int_distribution<std::size_t> bytes(64 * 1024, 256 * 1024);
      const auto mark = static_cast<std::uint8_t>(t + 1);
      for (int round = 0; round < kRounds; ++round) {
        auto buffer = take_pixel_buffer(bytes(random));
        if (std::ranges::any_of(buffer, [](std::uint8_t b) { return b != 0; })) ++not_zeroed;
        std::ranges::fill(buffer, mark);
        std::this_thread::yield();
        if (std::ranges::any_of(buffer, [mark](std::uint8_t b) { return b != mark; })) ++spoiled;
        keep_pixel_buffer(std::move(buffer));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(spoiled.load(), 0);
  EXPECT_EQ(not_zeroed.load(), 0);
  EXPECT_LE(kept_pixel_buffer_count(), kKeptPixelBuffers);
}

// The application may exit while a thumbnail pass still decodes: the buffer store must not be
// destroyed under it.
TEST(PixelBuffers, TheStoreOutlivesAnExitWhileAThreadStillDecodes) {
  for (int run = 0; run < 3; ++run) {
    const quistal::testing::ChildRun exit = quistal::testing::run_child({QUISTAL_PIXEL_BUFFERS_EXIT_PROBE});
    EXPECT_EQ(exit.exit_code, 0) << exit.err;
    EXPECT_EQ(exit.err, "");
  }
}

}  // namespace
}  // namespace quistal::image
