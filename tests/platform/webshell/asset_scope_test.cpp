#include "platform/webshell/asset_scope.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "../../support/temp_dir.h"

namespace quistal::webshell {
namespace {

namespace fs = std::filesystem;

std::string encoded_url(const fs::path& path) {
    // What the page's fileSrc makes: every byte but the unreserved ones percent-encoded.
    std::string url = "asset://localhost/";
    for (const unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            url += static_cast<char>(c);
        } else {
            constexpr char kHex[] = "0123456789ABCDEF";
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// home/ with a library, data/ (the data folder) with thumbnails, the catalogue and models, and
// a folder outside both.
class AssetSchemeTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp_.write("home/Pictures/room one.jpg", "0123456789");
        temp_.write("data/thumbnails/asset-1.jpg", "thumb");
        temp_.write("data/holvenirai.sqlite3", "SQLite format 3");
        temp_.write("data/models/siglip2_base/image_encoder.onnx", "onnx");
        temp_.write("data/vectors/p/v/image-4.json", "{}");
        temp_.write("outside/secret.jpg", "secret");
        fs::create_symlink(temp_.path() / "outside/secret.jpg", temp_.path() / "home/Pictures/link.jpg");
        fs::create_symlink(temp_.path() / "outside", temp_.path() / "home/linked-folder");
        // The data folder reached through a link, as the scope may be given.
        fs::create_symlink(temp_.path() / "data", temp_.path() / "data-link");
        const fs::path data = temp_.path() / "data-link";
        scope_ = AssetScope::create({temp_.path() / "home", data},
                                    {data / "holvenirai.sqlite3", data / "models", data / "vectors"});
    }

    int status_of(const std::string& url) const { return answer_asset_request(scope_, url, std::nullopt).status; }

    test_support::TempDir temp_;
    AssetScope scope_ = AssetScope::create({}, {});
};

TEST_F(AssetSchemeTest, ServesFilesInScopeAndRefusesEverythingElse) {
    const fs::path root = temp_.path();
    const struct {
        std::string url;
        int status;
    } cases[] = {
        {encoded_url(root / "home/Pictures/room one.jpg"), 200},
        {"asset://localhost" + (root / "home/Pictures/room%20one.jpg").string(), 200},
        {encoded_url(root / "data/thumbnails/asset-1.jpg"), 200},
        {encoded_url(root / "data-link/thumbnails/asset-1.jpg"), 200},
        // Outside the scope, directly, through ".." and through links.
        {encoded_url(root / "outside/secret.jpg"), 403},
        {encoded_url(root / "home/Pictures/../../outside/secret.jpg"), 403},
        {encoded_url(root / "home/Pictures/link.jpg"), 403},
        {encoded_url(root / "home/linked-folder/secret.jpg"), 403},
        // Inside the data folder, but not images.
        {encoded_url(root / "data/holvenirai.sqlite3"), 403},
        {encoded_url(root / "data/thumbnails/../holvenirai.sqlite3"), 403},
        {encoded_url(root / "data/models/siglip2_base/image_encoder.onnx"), 403},
        {encoded_url(root / "data/vectors/p/v/image-4.json"), 403},
        // Not there, not a file, not a usable URL.
        {encoded_url(root / "home/Pictures/gone.jpg"), 404},
        {encoded_url(root / "home/Pictures"), 404},
        {"asset://localhost/%2Fhome%00.jpg", 400},
        {"asset://localhost/%zz", 400},
        {"asset://localhost", 400},
        {"asset://evil.example/%2Fetc%2Fpasswd", 400},
        {"quistal://localhost/index.html", 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(status_of(c.url), c.status) << c.url;
    }
}

TEST_F(AssetSchemeTest, AnswerCarriesTheFileItsTypeAndItsBytes) {
    const AssetAnswer answer =
        answer_asset_request(scope_, encoded_url(temp_.path() / "home/Pictures/room one.jpg"), std::nullopt);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.content_type, "image/jpeg");
    EXPECT_EQ(answer.file_size, 10U);
    EXPECT_EQ(read_answer_bytes(answer).value(), "0123456789");
}

TEST_F(AssetSchemeTest, BytesComeFromTheFileCheckedEvenWhenItsNameIsSwappedAfterwards) {
    const fs::path photo = temp_.path() / "home/Pictures/room one.jpg";
    const AssetAnswer answer = answer_asset_request(scope_, encoded_url(photo), std::string_view("bytes=2-5"));
    ASSERT_EQ(answer.status, 206);
    // Between the check and the read, the name is made to lead outside the scope.
    fs::remove(photo);
    fs::create_symlink(temp_.path() / "outside/secret.jpg", photo);
    EXPECT_EQ(read_answer_bytes(answer).value(), "2345");
}

// A folder on the way swapped for a link out of the scope between the scope check and the
// open: the descriptor then names a file outside, and the answer must be a refusal, for a
// rendering as for the bytes. Another thread swaps the folder and the link back and forth for
// real while requests are answered.
TEST_F(AssetSchemeTest, AFolderSwappedForALinkBetweenTheCheckAndTheOpenIsRefused) {
    temp_.write("home/swapped/photo.jpg", "inside");
    temp_.write("outside/swapped/photo.jpg", "secret");
    const fs::path swapped = temp_.path() / "home/swapped";
    const fs::path link = temp_.path() / "home/link-out";
    fs::create_symlink(temp_.path() / "outside/swapped", link);
    struct stat inside {};
    ASSERT_EQ(::stat((swapped / "photo.jpg").c_str(), &inside), 0);

    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!done.load()) {
            // The folder and the link trade names in one step.
            if (::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    for (const std::string query : {"?size=320", ""}) {
        SCOPED_TRACE(query);
        int served = 0;
        for (int i = 0; i < 20000; ++i) {
            const AssetAnswer answer = answer_asset_request(scope_, encoded_url(swapped / "photo.jpg") + query, std::nullopt);
            if (!answer.ok()) continue;
            ++served;
            struct stat opened {};
            ASSERT_EQ(::fstat(answer.opened.fd(), &opened), 0);
            ASSERT_EQ(opened.st_ino, inside.st_ino) << "a file outside the scope was opened and served";
        }
        // The race ran both ways: some requests found the folder, the others the link.
        EXPECT_GT(served, 0);
        EXPECT_LT(served, 20000);
    }
    done = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
}

TEST_F(AssetSchemeTest, AFifoInScopeIsRefusedWithoutBlocking) {
    const fs::path fifo = temp_.path() / "home/Pictures/pipe.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    fs::create_symlink(fifo, temp_.path() / "home/Pictures/pipe-link.jpg");
    EXPECT_EQ(status_of(encoded_url(fifo)), 404);
    EXPECT_EQ(status_of(encoded_url(temp_.path() / "home/Pictures/pipe-link.jpg")), 404);
}

TEST_F(AssetSchemeTest, RangesServeTheirBytesOrAreUnsatisfiable) {
    const std::string url = encoded_url(temp_.path() / "home/Pictures/room one.jpg");
    const struct {
        std::string_view header;
        int status;
        std::string bytes;
    } cases[] = {
        {"bytes=2-5", 206, "2345"},
        {"bytes=7-", 206, "789"},
        {"bytes=-3", 206, "789"},
        {"bytes=8-100", 206, "89"},
        {"bytes=-100", 206, "0123456789"},
        {"bytes=10-", 416, ""},
        {"bytes=-0", 416, ""},
        // Forms a server may ignore: the whole file.
        {"bytes=0-1,4-5", 200, "0123456789"},
        {"bytes=5-2", 200, "0123456789"},
        {"items=0-1", 200, "0123456789"},
        {"bytes=x-y", 200, "0123456789"},
    };
    for (const auto& c : cases) {
        const AssetAnswer answer = answer_asset_request(scope_, url, c.header);
        EXPECT_EQ(answer.status, c.status) << c.header;
        if (answer.ok()) {
            EXPECT_EQ(read_answer_bytes(answer).value(), c.bytes) << c.header;
        }
    }
}

TEST_F(AssetSchemeTest, ARenderingSizeIsReadOrRefusedBeforeTheFileIsTouched) {
    const std::string url = encoded_url(temp_.path() / "home/Pictures/room one.jpg");
    const struct {
        std::string query;
        int status;
        std::optional<std::uint32_t> side;
    } cases[] = {
        {"", 200, std::nullopt},
        {"?size=320", 200, 320},
        {"?size=16", 200, 16},
        {"?size=1024", 200, 1024},
        {"?v=2&size=480#top", 200, 480},
        {"?other=1", 200, std::nullopt},
        // Malformed: no number, not a whole number, twice.
        {"?size", 400, std::nullopt},
        {"?size=", 400, std::nullopt},
        {"?size=abc", 400, std::nullopt},
        {"?size=+320", 400, std::nullopt},
        {"?size=-320", 400, std::nullopt},
        {"?size=32.5", 400, std::nullopt},
        {"?size=320&size=320", 400, std::nullopt},
        {"?size=99999999999999999999", 400, std::nullopt},
        // Out of range.
        {"?size=0", 400, std::nullopt},
        {"?size=15", 400, std::nullopt},
        {"?size=1025", 400, std::nullopt},
    };
    for (const auto& c : cases) {
        const AssetAnswer answer = answer_asset_request(scope_, url + c.query, std::nullopt);
        EXPECT_EQ(answer.status, c.status) << c.query;
        EXPECT_EQ(answer.rendering_side, c.side) << c.query;
        if (c.status == 400) EXPECT_THAT(answer.message, ::testing::HasSubstr("size must be")) << c.query;
    }
    // The scope decides a rendering as it decides the file: refused outside it, whatever the size.
    EXPECT_EQ(status_of(encoded_url(temp_.path() / "outside/secret.jpg") + "?size=320"), 403);
    EXPECT_EQ(status_of(encoded_url(temp_.path() / "home/Pictures/link.jpg") + "?size=320"), 403);
    EXPECT_EQ(status_of(encoded_url(temp_.path() / "data/holvenirai.sqlite3") + "?size=320"), 403);
    EXPECT_EQ(status_of(encoded_url(temp_.path() / "home/Pictures/gone.jpg") + "?size=320"), 404);
    // A rendering is made whole: a range asked with it is not applied.
    const AssetAnswer ranged = answer_asset_request(scope_, url + "?size=320", std::string_view("bytes=2-5"));
    EXPECT_EQ(ranged.status, 200);
    EXPECT_EQ(ranged.rendering_side, 320U);
}

TEST(ByteRange, EmptyFileHasNoSatisfiableRange) {
    EXPECT_FALSE(parse_byte_range("bytes=0-", 0).has_value());
    EXPECT_FALSE(parse_byte_range("bytes=-5", 0).has_value());
    EXPECT_EQ(parse_byte_range("bytes=0-0", 1).value(), (std::optional<ByteRange>(ByteRange{0, 0})));
}

}  // namespace
}  // namespace quistal::webshell
