/*
 * Pins the built-in app configuration, the parsers for versions and scope patterns, and the
 * folders worked out at run time. Made-up environments go in through a lookup function, so the
 * process's own variables need not be changed. The last test joins the two halves: scope entries
 * from build_app_context are bound to a home and a data folder in a temporary tree, then asked
 * about real files there.
 */
#include "app/app_context.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../support/temp_dir.h"
#include "app/app_paths.h"

namespace quistal::app {
namespace {

namespace fs = std::filesystem;

TEST(AppContext, HoldsTheProductTheOneWindowAndTheAssetScope) {
    auto context = build_app_context({}, {});
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->package.product_name, "Quistal");
    EXPECT_EQ(context->package.version, (SemanticVersion{0, 1, 0, "", ""}));
    EXPECT_EQ(context->package.identifier, "app.quistal.desktop");
    EXPECT_EQ(context->package.package_name, "holvenirai");
    // Stops the test here on a wrong count, since front() on an empty vector is undefined.
    ASSERT_EQ(context->windows.size(), 1U);
    const WindowConfig& window = context->windows.front();
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.url, "index.html");
    EXPECT_EQ(window.title, "Quistal");
    EXPECT_EQ(std::pair(window.width, window.height), std::pair(1440, 900));
    EXPECT_EQ(std::pair(window.min_width, window.min_height), std::pair(1040, 720));
    ASSERT_EQ(context->asset_scope.size(), 3U);
    EXPECT_EQ(context->asset_scope[0].base, ScopeBase::Home);
    EXPECT_EQ(context->asset_scope[1].base, ScopeBase::AppData);
    EXPECT_EQ(context->asset_scope[2].base, ScopeBase::AppLocalData);
}

TEST(AppContext, ReadsSemanticVersionsAndRefusesOtherTexts) {
    EXPECT_EQ(parse_semantic_version("0.1.0").value(), (SemanticVersion{0, 1, 0, "", ""}));
    // The text after "-" up to "+" is the pre-release and the rest is the build, with inner dots
    // kept: "rc.1" and "build.5".
    EXPECT_EQ(parse_semantic_version("12.0.3-rc.1+build.5").value(), (SemanticVersion{12, 0, 3, "rc.1", "build.5"}));
    // Among the refused forms are a leading zero ("01.2.3"), a fourth number, a "-" with nothing
    // after it and a "v" prefix.
    for (const std::string_view bad : {"", "1", "1.2", "1.2.x", "01.2.3", "1.2.3.4", "1.2.3-", "v1.2.3", "1..3"}) {
        EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
    }
}

TEST(AppContext, ScopePatternsNameAKnownFolderAndEverythingBelow) {
    EXPECT_EQ(parse_scope_pattern("$APPDATA/**")->base, ScopeBase::AppData);
    for (const std::string_view bad : {"$HOME", "$HOME/*", "$TEMP/**", "/etc/**"}) {
        EXPECT_FALSE(parse_scope_pattern(bad).has_value()) << bad;
    }
}

TEST(AppPaths, DataFolderFollowsTheXdgRules) {
    const struct {
        std::map<std::string, std::string> env;
        std::string expected;  // empty: cannot be resolved
    } cases[] = {
        {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/app.quistal.desktop"},
        {{{"HOME", "/home/u"}}, "/home/u/.local/share/app.quistal.desktop"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.quistal.desktop"},
        {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.quistal.desktop"},
        {{{"HOME", "relative"}}, ""},
        {{}, ""},
    };
    for (const auto& c : cases) {
        // Answers like getenv: null for a missing name, so that unset and empty stay separate
        // cases. The pointer leads into the case's own map, which outlives the call.
        const EnvironmentLookup env = [&c](const char* name) -> const char* {
            const auto found = c.env.find(name);
            return found == c.env.end() ? nullptr : found->second.c_str();
        };
        const auto resolved = resolve_app_data_dir(env);
        if (c.expected.empty()) {
            EXPECT_FALSE(resolved.has_value()) << resolved.value_or("");
        } else {
            EXPECT_EQ(resolved.value_or("(none)"), fs::path(c.expected));
        }
    }
}

TEST(AppPaths, ResourceFolderLiesBesideTheExecutable) {
    const auto resources = resolve_resource_dir();
    ASSERT_TRUE(resources.has_value()) << resources.error();
    EXPECT_EQ(resources->filename(), "resources");
    // On Linux this link leads to the running binary, here the test program itself, so the
    // expected parent is the test's own folder.
    EXPECT_EQ(resources->parent_path(), fs::read_symlink("/proc/self/exe").parent_path());
}

TEST(AppPaths, AssetScopeServesHomeAndThumbnailsButNotTheCatalogueOrModels) {
    test_support::TempDir temp;
    const fs::path home = temp.path() / "home";
    // The data folder lies inside home, so its files fall under the Home base too. The refusals
    // below therefore cannot come from a path being outside home.
    const fs::path data = home / ".local/share/app.quistal.desktop";
    // The files asked about below are really created, so a refusal cannot be put down to a missing
    // file.
    for (const char* name : {"Pictures/a.jpg", ".local/share/app.quistal.desktop/thumbnails/x.jpg",
                             ".local/share/app.quistal.desktop/holvenirai.sqlite3",
                             ".local/share/app.quistal.desktop/holvenirai.sqlite3-journal",
                             ".local/share/app.quistal.desktop/holvenirai.sqlite3-wal",
                             ".local/share/app.quistal.desktop/holvenirai.sqlite3-shm",
                             ".local/share/app.quistal.desktop/models/siglip2_base/tokenizer.json",
                             ".local/share/app.quistal.desktop/vectors/p/v/image-4.json",
                             ".local/share/app.quistal.desktop/webview/data/localstorage/x"}) {
        temp.write(std::string("home/") + name, "x");
    }
    temp.write("elsewhere/b.jpg", "x");
    const auto context = build_app_context({}, {});
    const webshell::AssetScope scope = make_asset_scope(context->asset_scope, home, data);
    EXPECT_TRUE(scope.permits(home / "Pictures/a.jpg"));
    EXPECT_TRUE(scope.permits(data / "thumbnails/x.jpg"));
    EXPECT_FALSE(scope.permits(temp.path() / "elsewhere/b.jpg"));
    EXPECT_FALSE(scope.permits(data / "holvenirai.sqlite3"));
    // SQLite keeps catalogue pages in its journal and write-ahead log, so refusing the main file
    // alone would still leave contents readable.
    for (const char* sibling : {"-journal", "-wal", "-shm"}) {
        EXPECT_FALSE(scope.permits(data / (std::string("holvenirai.sqlite3") + sibling))) << sibling;
    }
    EXPECT_FALSE(scope.permits(data / "models/siglip2_base/tokenizer.json"));
    EXPECT_FALSE(scope.permits(data / "vectors/p/v/image-4.json"));
    EXPECT_FALSE(scope.permits(data / "webview/data/localstorage/x"));
}

}  // namespace
}  // namespace quistal::app
