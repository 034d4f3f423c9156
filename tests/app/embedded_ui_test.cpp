// The page as this build packed it: what the app scheme will serve.
#include "app/embedded_ui.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace quistal::app {
namespace {

// Walks the whole table, unpacking each entry and comparing its length with the recorded one. The
// lookup of "/index.html" comes first, so an empty table fails instead of passing with nothing
// checked.
TEST(EmbeddedUi, EveryFileDecompressesToItsRecordedSize) {
    const webshell::EmbeddedFileTable table = embedded_ui_files();
    ASSERT_NE(webshell::find_app_file(table, "/index.html"), nullptr);
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i > 0) {
            // Strictly less, so two entries with the same path fail as well.
            EXPECT_LT(table[i - 1].path, table[i].path) << "the table must stay sorted";
        }
        auto plain = webshell::decompress(table[i]);
        ASSERT_TRUE(plain.has_value()) << plain.error();
        EXPECT_EQ(plain->size(), table[i].plain_size);
    }
}

// A reload at "/app/library" serves the page; its script and style sheet must then load from
// absolute addresses, or the page stays blank.
TEST(EmbeddedUi, PageReferencesItsFilesByAbsolutePathsTheTableHolds) {
    const webshell::EmbeddedFileTable table = embedded_ui_files();
    // No packed file has to match this route: resolving falls back to the page, while
    // find_app_file below looks up the packed files themselves.
    const webshell::EmbeddedFile* page = webshell::resolve_app_file(table, "/app/library");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->path, "/index.html");
    const std::string html = webshell::decompress(*page).value();
    // The "#" delimiter is needed because the pattern itself contains )" and would end a plain raw
    // string early. Group 1 is the address between the quotes.
    const std::regex reference(R"#((?:src|href)="([^"]+)")#");
    int references = 0;
    for (auto match = std::sregex_iterator(html.begin(), html.end(), reference); match != std::sregex_iterator();
         ++match) {
        const std::string target = (*match)[1];
        ++references;
        EXPECT_TRUE(target.starts_with('/')) << target << " is relative";
        EXPECT_NE(webshell::find_app_file(table, target), nullptr) << target << " is not packed";
    }
    // Without a minimum, a page where the pattern matches nothing would skip the loop and pass.
    EXPECT_GE(references, 2) << "the page names no script or style sheet";
}

TEST(EmbeddedUi, PageCarriesAContentSecurityPolicyOfItsOwnOriginAndTheAssetScheme) {
    // Kept in a named string because the match results below point into it.
    const std::string html = webshell::decompress(*webshell::find_app_file(embedded_ui_files(), "/index.html")).value();
    std::smatch policy;
    ASSERT_TRUE(std::regex_search(html, policy, std::regex(R"#(Content-Security-Policy"\s+content="([^"]+)")#")));
    const std::string text = policy[1];
    EXPECT_NE(text.find("default-src 'self'"), std::string::npos) << text;
    EXPECT_NE(text.find("img-src 'self' asset:"), std::string::npos) << text;
    // Searched for in the whole policy, so the word fails the test under any directive.
    EXPECT_EQ(text.find("unsafe-inline"), std::string::npos) << text;
    EXPECT_EQ(text.find("unsafe-eval"), std::string::npos) << text;
}

TEST(EmbeddedUi, WindowIconIsThirtyTwoSquareRgba) {
    // Four bytes a pixel give 4096 bytes; the length is checked, not the channel order.
    EXPECT_EQ(window_icon_rgba().size(), 32U * 32U * 4U);
}

}  // namespace
}  // namespace quistal::app
