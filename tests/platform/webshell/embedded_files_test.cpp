/*
 * Checks how a request path is turned into an embedded file, how that file's bytes are unpacked,
 * and which content type a path gets. The lookup and unpacking tests mostly share one small
 * compressed site, while the case of a missing page builds its own table. The content type cases
 * need no table, since they depend on the path alone.
 */
#include "platform/webshell/embedded_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <map>
#include <vector>

#include "brotli_table.h"
#include "platform/webshell/content_types.h"

namespace quistal::webshell {
namespace {

// Built on the first call and kept until the process ends, so entries found in it stay usable
// throughout a test.
const testing::BrotliTable& site() {
    static const testing::BrotliTable table({
        {"/index.html", "<!doctype html><title>page</title>"},
        {"/assets/index-1a2b.js", "console.log('main')"},
        {"/about.html", "about"},
        {"/docs/index.html", "docs"},
    });
    return table;
}

// A lookup that finds nothing becomes "(none)", so it shows up as a readable mismatch instead of a
// null dereference.
std::string served(std::string_view request) {
    const EmbeddedFile* file = resolve_app_file(site().table(), request);
    return file == nullptr ? "(none)" : std::string(file->path);
}

TEST(AppScheme, ServesTheFirstOfPathDotHtmlAndFolderPageElseThePage) {
    const struct {
        std::string_view request;
        std::string_view file;
    } cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/index-1a2b.js", "/assets/index-1a2b.js"},
        {"/about", "/about.html"},
        {"/docs", "/docs/index.html"},
        {"/docs/", "/docs/index.html"},
        // The page's own routes are not files: a reload there gets the page.
        {"/app", "/index.html"},
        {"/app/library", "/index.html"},
        {"/app/settings/", "/index.html"},
        {"/assets/index-B_I8FrR4", "/index.html"},
        {"/assets/missing.js", "/index.html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(served(c.request), c.file) << c.request;
    }
}

// The fallback is itself a file in the table: without /index.html an unknown route yields null,
// while an exact path is still found.
TEST(AppScheme, NothingToServeWhenTheTableHoldsNoPage) {
    const testing::BrotliTable without_page(std::map<std::string, std::string>{{"/assets/a.js", "a"}});
    EXPECT_EQ(resolve_app_file(without_page.table(), "/app"), nullptr);
    EXPECT_NE(resolve_app_file(without_page.table(), "/assets/a.js"), nullptr);
}

TEST(AppScheme, StoredBytesDecompressToTheFile) {
    auto page = decompress(*find_app_file(site().table(), "/index.html"));
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(*page, "<!doctype html><title>page</title>");

    // Bytes that are no brotli stream must come back as an error, not as empty or partial content.
    const std::vector<std::uint8_t> garbage{1, 2, 3, 4, 5};
    EXPECT_FALSE(decompress(EmbeddedFile{"/x.js", garbage, 10}).has_value());
    // A stream that decodes to another size than recorded is as damaged.
    const EmbeddedFile* script = find_app_file(site().table(), "/assets/index-1a2b.js");
    // The script is 19 bytes long, so recording 20 makes an intact stream fail on its size alone.
    EXPECT_FALSE(decompress(EmbeddedFile{script->path, script->brotli, script->plain_size + 1}).has_value());
}

// Case is ignored, so Photo.JPG counts as jpeg. Unlisted or absent extensions fall back to
// application/octet-stream, and a dot in a folder name, as in /home/u.dir/file, does not start an
// extension.
TEST(ContentTypes, FollowTheExtensionInAnyCase) {
    const struct {
        std::string_view path;
        std::string_view type;
    } cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/index-1a2b.js", "text/javascript; charset=utf-8"},
        {"/assets/index.css", "text/css; charset=utf-8"},
        {"/assets/favicon.ico", "image/x-icon"},
        {"/home/u/Photo.JPG", "image/jpeg"},
        {"/home/u/plan.TIFF", "image/tiff"},
        {"/home/u/a.webp", "image/webp"},
        {"/home/u/catalogue.sqlite3", "application/octet-stream"},
        {"/home/u/no-extension", "application/octet-stream"},
        {"/home/u.dir/file", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
    }
}

}  // namespace
}  // namespace quistal::webshell
