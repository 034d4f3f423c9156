// A real catalogue with one library over a folder of images, for the thumbnail pass tests: asset
// i is "asset-<1000 + i>" with one current location in the library.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "../catalog/catalog_fixture.h"
#include "thumbnail_test_support.h"

namespace quistal::thumbnails::testing {

inline constexpr const char* kLibrary = "library-test";

class ThumbnailCatalogTest : public db::testing::CatalogTest {
protected:
    void SetUp() override {
        CatalogTest::SetUp();
        images_ = folder_.path() / "images";
        fs::create_directories(images_);
        add_library(kLibrary, "Images", images_.string());
    }

    static std::string asset(int i) { return "asset-" + std::to_string(1000 + i); }

    // Asset i at the file `name`, written as a small PNG unless `bytes` are given.
    fs::path add_image(int i, const std::string& name, const std::optional<std::string>& bytes = std::nullopt) {
        const fs::path path = images_ / name;
        if (bytes) {
            write_bytes(path, *bytes);
        } else {
            write_png(path, 8, 6);
        }
        add_asset(asset(i), name, path.extension().string().substr(1));
        add_location(asset(i), kLibrary, path.string());
        return path;
    }

    // Assets 1 to `count` as "image-<i>.png".
    void add_images(int count) {
        for (int i = 1; i <= count; ++i) add_image(i, "image-" + std::to_string(i) + ".png");
    }

    fs::path images_;
};

}  // namespace quistal::thumbnails::testing
