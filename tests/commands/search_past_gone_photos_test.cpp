// Searches after the best matches of a library left the disk, end to end through the command
// table: a folder of real images scanned and embedded with the tiny encoders, the best matches
// deleted and the folder scanned again. Their vectors stay in the store (a missing photo may come
// back), but they must not take the places of the images that are still there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "../embedding/model_test_support.h"
#include "command_table_fixture.h"
#include "platform/json/json_reader.h"

namespace quistal::commands::testing {
namespace {

namespace fs = std::filesystem;
using namespace embedding_testing;

constexpr int kPhotos = 40;
constexpr int kDeleted = 10;

// One answered asset.
struct Found {
    std::string id;
    std::string path;
};

class SearchPastGonePhotos : public CommandTableTest {
protected:
    void SetUp() override {
        CommandTableTest::SetUp();
        lay_out_model_folder(status_.models_dir, "siglip2_base", tiny_encoders());
        // Images of different patterns; every fourth is named a chair.
        fs::create_directories(photos_);
        for (int i = 0; i < kPhotos; ++i) {
            std::vector<std::uint8_t> pixels = pattern_pixels(24, 24, 3);
            for (std::size_t p = 0; p < pixels.size(); ++p) {
                pixels[p] = static_cast<std::uint8_t>(pixels[p] * (i % 5 + 1) + i * 37 + p % (i % 7 + 2));
            }
            const std::string name = (i % 4 == 0 ? "chair-" : "photo-") + std::to_string(i) + ".png";
            write_png(photos_ / name, 24, 24, 3, pixels);
        }
        fs::copy_file(photos_ / "photo-1.png", reference_);
        ok("library_choose_folders", R"({"paths":[")" + photos_.string() +
                                         R"("],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false}})");
        scan();
        ASSERT_EQ(ok("indexing_embed_missing").find("\"status\":\"error\""), std::string::npos);
        ASSERT_TRUE(app_.wait_for_threads());
    }

    void scan() {
        ok("indexing_start");
        ASSERT_TRUE(app_.wait_for_threads());
    }

    // The answered assets in answer order.
    static std::vector<Found> found_in(const std::string& answer) {
        std::vector<Found> found;
        auto document = json::Document::parse(answer);
        EXPECT_TRUE(document.has_value()) << answer;
        if (!document) return found;
        for (const json::Value& element : document->root().elements()) {
            found.push_back({std::string(element.find("id")->as_string()), std::string(element.find("path")->as_string())});
        }
        return found;
    }
    static std::vector<std::string> ids_of(const std::vector<Found>& found) {
        std::vector<std::string> ids;
        for (const Found& one : found) ids.push_back(one.id);
        return ids;
    }

    std::vector<Found> text_search(std::uint64_t limit, std::uint64_t offset = 0, const std::string& kinds = "") {
        return found_in(ok("search_text", R"({"query":"a photo","filters":{"kinds":[)" + kinds +
                                              R"(],"tags":[]},"limit":)" + std::to_string(limit) +
                                              R"(,"offset":)" + std::to_string(offset) + "}"));
    }
    std::vector<Found> image_search(std::uint64_t limit, const std::string& kinds = "") {
        return found_in(ok("search_image", R"({"imagePath":")" + reference_.string() + R"(","filters":{"kinds":[)" +
                                               kinds + R"(],"tags":[]},"limit":)" + std::to_string(limit) + "}"));
    }

    // Deletes the files of `gone` and scans again.
    void delete_and_rescan(const std::vector<Found>& gone) {
        for (const Found& one : gone) ASSERT_TRUE(fs::remove(one.path)) << one.path;
        scan();
    }

    static std::vector<std::string> without(const std::vector<std::string>& ids, const std::vector<Found>& gone) {
        std::vector<std::string> kept;
        std::ranges::copy_if(ids, std::back_inserter(kept), [&](const std::string& id) {
            return std::ranges::find(gone, id, &Found::id) == gone.end();
        });
        return kept;
    }
    static std::vector<std::string> first(const std::vector<std::string>& ids, std::size_t count) {
        return {ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(std::min(count, ids.size()))};
    }

    fs::path photos_ = folder_.path() / "photos";
    fs::path reference_ = folder_.path() / "reference.png";
};

TEST_F(SearchPastGonePhotos, EveryPageIsFullUntilTheMatchesRunOut) {
    const std::vector<Found> before = text_search(kPhotos);
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kPhotos));
    const std::vector<std::string> image_before = ids_of(image_search(kPhotos));
    ASSERT_EQ(image_before.size(), static_cast<std::size_t>(kPhotos));
    const std::vector<std::string> chairs_before = ids_of(text_search(kPhotos, 0, R"("chair")"));
    ASSERT_EQ(chairs_before.size(), static_cast<std::size_t>(kPhotos / 4));

    const std::vector<Found> gone(before.begin(), before.begin() + kDeleted);
    delete_and_rescan(gone);
    const std::vector<std::string> remaining = without(ids_of(before), gone);

    EXPECT_EQ(ids_of(text_search(10)), first(remaining, 10));
    // Pages of a fixed size reach every remaining match exactly once, in rank order, and only
    // the last page is short.
    std::vector<std::string> paged;
    for (std::uint64_t offset = 0;; offset += 7) {
        const std::vector<std::string> page = ids_of(text_search(7, offset));
        paged.insert(paged.end(), page.begin(), page.end());
        if (page.size() < 7) break;
    }
    EXPECT_EQ(paged, remaining);

    const std::vector<std::string> image_remaining = without(image_before, gone);
    EXPECT_EQ(ids_of(image_search(3)), first(image_remaining, 3));
    EXPECT_EQ(ids_of(image_search(10)), first(image_remaining, 10));

    // Filters apply before the cut too.
    const std::vector<std::string> chairs_remaining = without(chairs_before, gone);
    ASSERT_GE(chairs_remaining.size(), 3U);
    EXPECT_EQ(ids_of(text_search(3, 0, R"("chair")")), first(chairs_remaining, 3));
    std::vector<std::string> image_chairs_remaining;
    std::ranges::copy_if(image_remaining, std::back_inserter(image_chairs_remaining), [&](const std::string& id) {
        return std::ranges::find(chairs_before, id) != chairs_before.end();
    });
    EXPECT_EQ(ids_of(image_search(3, R"("chair")")), first(image_chairs_remaining, 3));
}

}  // namespace
}  // namespace quistal::commands::testing
