// The asset scheme's reduced renderings, made from real image files as users have them.
#include "platform/webshell/asset_rendering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "../../support/temp_dir.h"
#include "platform/image/decoders.h"
#include "platform/image/rgb_image.h"
#include "test_image_writers.h"

namespace quistal::webshell {
namespace {

namespace fs = std::filesystem;
using image::RgbImage;

// Red on the left half, blue on the right, so that a rendering mirrored, turned or cut shows.
RgbImage two_halves(std::uint32_t width, std::uint32_t height) {
    RgbImage picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 3)};
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = &picture.pixels[(std::size_t{y} * width + x) * 3];
            pixel[0] = x < width / 2 ? 220 : 20;
            pixel[2] = x < width / 2 ? 20 : 220;
        }
    }
    return picture;
}

class AssetRenderingTest : public ::testing::Test {
protected:
    // The answer the scheme gives for `name` in the home folder with "?size=<side>".
    AssetAnswer answer_for(const fs::path& file, std::uint32_t side) const {
        std::string url = "asset://localhost" + file.string() + "?size=" + std::to_string(side);
        return answer_asset_request(scope_, url, std::nullopt);
    }

    // The rendering decoded again, as the web view would.
    RgbImage rendered(const fs::path& file, std::uint32_t side) const {
        const AssetAnswer answer = answer_for(file, side);
        EXPECT_EQ(answer.status, 200);
        auto bytes = render_reduced(answer);
        EXPECT_TRUE(bytes.has_value()) << bytes.error().message;
        if (!bytes) return {};
        const fs::path out = temp_ / "rendering.out";
        image::testing::write_file(out, *bytes);
        auto decoded = image::testing::load(out);
        EXPECT_TRUE(decoded.has_value()) << decoded.error();
        return decoded ? *decoded : RgbImage{};
    }

    fs::path home_file(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        const fs::path file = temp_ / ("home/" + name);
        fs::create_directories(file.parent_path());
        image::testing::write_file(file, bytes);
        return file;
    }

    static void expect_halves(const RgbImage& picture) {
        ASSERT_FALSE(picture.empty());
        const std::uint8_t* left = &picture.pixels[(std::size_t{picture.height / 2} * picture.width + 2) * 3];
        const std::uint8_t* right =
            &picture.pixels[(std::size_t{picture.height / 2} * picture.width + picture.width - 3) * 3];
        EXPECT_GT(left[0], 180);
        EXPECT_LT(left[2], 60);
        EXPECT_LT(right[0], 60);
        EXPECT_GT(right[2], 180);
    }

    test_support::TempDir temp_;
    AssetScope scope_ = AssetScope::create({temp_.path() / "home"}, {});
};

TEST_F(AssetRenderingTest, LargePhotosAreAnsweredAtCardSize) {
    const RgbImage wallpaper = two_halves(5120, 2880);
    const struct {
        std::string name;
        std::vector<std::uint8_t> bytes;
    } photos[] = {
        {"wallpaper.png", image::testing::png_rgb_bytes(wallpaper)},
        {"wallpaper.jpg", image::testing::jpeg_rgb_bytes(wallpaper, 90)},
        {"progressive.jpg", image::testing::jpeg_rgb_bytes(wallpaper, 90, true)},
    };
    for (const auto& photo : photos) {
        SCOPED_TRACE(photo.name);
        const fs::path file = home_file(photo.name, photo.bytes);
        const RgbImage card = rendered(file, 320);
        EXPECT_EQ(card.size(), (image::PixelSize{320, 180}));
        expect_halves(card);
        // The JPEG the web view gets is a small fraction of what the original decodes to.
        EXPECT_LT(render_reduced(answer_for(file, 320))->size(), std::size_t{64} * 1024);
    }
}

TEST_F(AssetRenderingTest, TheLongestSideFitsTheSizeAskedWithTheAspectKept) {
    const fs::path portrait = home_file("portrait.png", image::testing::png_rgb_bytes(two_halves(900, 2700)));
    EXPECT_EQ(rendered(portrait, 320).size(), (image::PixelSize{107, 320}));
    EXPECT_EQ(rendered(portrait, 640).size(), (image::PixelSize{213, 640}));
    // A small image is enlarged, as its thumbnail will be, so the card does not change look.
    const fs::path small = home_file("small.jpg", image::testing::jpeg_rgb_bytes(two_halves(160, 90)));
    const RgbImage card = rendered(small, 320);
    EXPECT_EQ(card.size(), (image::PixelSize{320, 180}));
    expect_halves(card);
}

TEST_F(AssetRenderingTest, AFileThatIsNoDecodableImageFailsAsUndecodableWithTheReason) {
    const RgbImage wallpaper = two_halves(640, 360);
    std::vector<std::uint8_t> truncated = image::testing::jpeg_rgb_bytes(wallpaper, 90);
    truncated.resize(truncated.size() / 3);
    const struct {
        std::string name;
        std::vector<std::uint8_t> bytes;
    } broken[] = {
        {"notes.jpg", {'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'}},
        {"empty.png", {}},
        {"cut.jpg", truncated},
        {"photo.heic", {0, 0, 0, 24, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c'}},
        {"photo.avif", {0, 0, 0, 28, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f'}},
    };
    for (const auto& file : broken) {
        SCOPED_TRACE(file.name);
        const AssetAnswer answer = answer_for(home_file(file.name, file.bytes), 320);
        ASSERT_EQ(answer.status, 200);
        auto rendering = render_reduced(answer);
        ASSERT_FALSE(rendering.has_value());
        // The scheme answers these with the original, which the web view may still show.
        EXPECT_EQ(rendering.error().refusal, RenderingRefusal::undecodable);
        EXPECT_THAT(rendering.error().message,
                    ::testing::StartsWith("cannot render " + (temp_ / "home" / file.name).string()));
    }
}

TEST_F(AssetRenderingTest, AnImageOverTheDecodeBudgetIsRefusedAsSuchAndHoldsNoMemory) {
    const fs::path file = home_file("huge.png", image::testing::png_declaring(60000, 60000));
    image::DecodeMemoryPool memory(image::kDefaultDecodeBudget);
    auto rendering = render_reduced(answer_for(file, 320), memory);
    ASSERT_FALSE(rendering.has_value());
    // Not answered with the original: the web view must not decode it whole either.
    EXPECT_EQ(rendering.error().refusal, RenderingRefusal::over_budget);
    EXPECT_THAT(rendering.error().message,
                ::testing::HasSubstr("image of 60000 x 60000 pixels exceeds the decoding memory limit of 512 MiB"));
    EXPECT_EQ(memory.most_in_use(), 0U);
}

// A rendering takes its decode's memory from the pool the renderings share and holds it until
// the JPEG is made: while other renderings hold too much, it waits instead of decoding beside
// them, and an image larger than the whole pool is refused as over budget.
TEST_F(AssetRenderingTest, RenderingsRunningAtOnceShareOneDecodeBudget) {
    const fs::path file = home_file("room.png", image::testing::png_rgb_bytes(two_halves(1280, 720)));
    const std::uint64_t needs = std::uint64_t{1280} * 720 * 3;  // what a PNG's decode counts
    image::DecodeMemoryPool memory(needs * 3 / 2);
    // Another decode holds more than half of the pool.
    auto held = std::make_unique<image::DecodeMemoryClaim>(memory);
    ASSERT_TRUE(held->take(needs));

    std::optional<std::expected<std::vector<std::uint8_t>, RenderingFailure>> rendering;
    std::thread renderer([&] { rendering = render_reduced(answer_for(file, 320), memory); });
    // The state the test needs: the rendering is waiting for memory.
    for (int i = 0; i < 2000 && memory.waiting() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(memory.waiting(), 1U);
    EXPECT_EQ(memory.in_use(), needs);
    held.reset();
    renderer.join();
    ASSERT_TRUE(rendering.has_value());
    ASSERT_TRUE(rendering->has_value()) << rendering->error().message;
    EXPECT_EQ(memory.most_in_use(), needs);
    EXPECT_EQ(memory.in_use(), 0U);

    // More than the whole pool: refused at once, never waited for.
    image::DecodeMemoryPool small(needs - 1);
    auto refused = render_reduced(answer_for(file, 320), small);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().refusal, RenderingRefusal::over_budget);
    EXPECT_EQ(small.most_in_use(), 0U);
}

TEST_F(AssetRenderingTest, ARenderingReadsTheFileThatWasCheckedEvenWhenItsNameIsSwapped) {
    const fs::path file = home_file("room.png", image::testing::png_rgb_bytes(two_halves(1280, 720)));
    const AssetAnswer answer = answer_for(file, 320);
    ASSERT_EQ(answer.status, 200);
    // Between the check and the rendering, the name is made to lead outside the scope.
    const fs::path outside = temp_ / "outside.png";
    image::testing::write_file(outside, image::testing::png_rgb_bytes(image::testing::flat_image(64, 64, 0, 255, 0)));
    fs::remove(file);
    fs::create_symlink(outside, file);
    auto rendering = render_reduced(answer);
    ASSERT_TRUE(rendering.has_value()) << rendering.error().message;
    const fs::path out = temp_ / "rendering.out";
    image::testing::write_file(out, *rendering);
    const RgbImage card = image::testing::load(out).value();
    EXPECT_EQ(card.size(), (image::PixelSize{320, 180}));
    expect_halves(card);
}

}  // namespace
}  // namespace quistal::webshell
