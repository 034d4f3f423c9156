// The relocation search on real folders: libraries are scanned into a real catalogue, then their
// folders are moved, copied or renamed, and the search is asked where they went.
#include "ingest/relocation.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <system_error>

#include "scanner_fixture.h"

namespace quistal::library_watcher {
namespace {

namespace fs = std::filesystem;
using scanner::testing::write_file;

TEST(MatchesNeeded, FollowsTheTableAndHoldsLargeSamplesWithinThreeToEight) {
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {0, 0}, {1, 1}, {2, 2}, {3, 2}, {8, 2}, {9, 4}, {11, 4}, {12, 5}, {14, 5}, {15, 6},
        {17, 6}, {18, 7}, {20, 7}, {21, 8}, {32, 8}, {1000, 8}};
    for (const auto& [kept, needed] : cases) EXPECT_EQ(matches_needed(kept), needed) << kept << " kept";
}

TEST(RelocationSearchRoots, AreParentGrandparentAndFourHomeFolders) {
    EXPECT_EQ(relocation_search_roots("/a/b/lib/", fs::path("/home/u")),
              (std::vector<fs::path>{"/a/b", "/a", "/home/u/Documents", "/home/u/Desktop", "/home/u/Downloads",
                                     "/home/u/Pictures"}));
    EXPECT_EQ(relocation_search_roots("/a/b/lib", std::nullopt), (std::vector<fs::path>{"/a/b", "/a"}));
}

class RelocationTest : public scanner::testing::ScannerTest {
protected:
    // A scanned library at `relative` holding photo files at the given relative paths, each
    // with its own size and a fixed modification time.
    models::SourceFolder scanned_library(const std::string& relative, const std::vector<std::string>& files) {
        const fs::path root = make_folder(relative);
        for (std::size_t i = 0; i < files.size(); ++i) {
            fs::create_directories((root / files[i]).parent_path());
            write_file(root / files[i], 100 + i, 1'700'000'000);
        }
        models::SourceFolder library = add_library_folder(root);
        scan_ok({library});
        return library;
    }

    std::optional<fs::path> search(const models::SourceFolder& library) {
        return find_relocated_library_root(sqlite_path(), library.id, fs::path(library.path), home_);
    }

    // The first `count` of the library's files, with their sizes and times, at `to`.
    void copy_files(const fs::path& to, const std::vector<std::string>& files, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            fs::create_directories((to / files[i]).parent_path());
            write_file(to / files[i], 100 + i, 1'700'000'000);
        }
    }

    std::optional<fs::path> home_;
    const std::vector<std::string> files_{"a.jpg", "sub/b.jpg", "sub/deeper/c.png"};
};

TEST_F(RelocationTest, FolderRenamedInPlaceIsFound) {
    const auto library = scanned_library("Photos/Lib", files_);
    fs::rename(library.path, folder_.path() / "Photos/Lib 2024");
    EXPECT_EQ(search(library), folder_.path() / "Photos/Lib 2024");
}

TEST_F(RelocationTest, FolderMovedIntoAHomeFolderIsFoundOnlyAsADirectSubFolder) {
    home_ = make_folder("home");
    make_folder("home/Pictures/albums");
    const auto library = scanned_library("work/projects/Lib", files_);

    fs::rename(library.path, *home_ / "Pictures/Lib");
    EXPECT_EQ(search(library), *home_ / "Pictures/Lib");

    fs::rename(*home_ / "Pictures/Lib", *home_ / "Pictures/albums/Lib");
    EXPECT_EQ(search(library), std::nullopt);
}

TEST_F(RelocationTest, EqualBestScoresGiveNoAnswerAndAStrictlyBetterFolderWins) {
    const auto library = scanned_library("Photos/Lib", files_);
    const fs::path old_root = library.path;
    fs::remove_all(old_root);

    // (files in each copy) -> the copy that must be chosen, if any.
    struct Case {
        std::vector<std::size_t> copies;
        std::optional<std::size_t> chosen;
    };
    const std::vector<Case> cases = {
        {{3, 3}, std::nullopt},  // two full copies side by side
        {{2, 2, 3}, 2},          // a third folder that beats both
        {{1}, std::nullopt},     // below the two matches needed of three samples
        {{2, 1}, 0},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        fs::remove_all(folder_.path() / "Photos");
        for (std::size_t i = 0; i < cases[c].copies.size(); ++i) {
            copy_files(folder_.path() / ("Photos/copy" + std::to_string(i)), files_, cases[c].copies[i]);
        }
        const auto expected = cases[c].chosen.transform(
            [&](std::size_t i) { return folder_.path() / ("Photos/copy" + std::to_string(i)); });
        EXPECT_EQ(search(library), expected) << "case " << c;
    }
}

TEST_F(RelocationTest, StoredFingerprintMustMatchAndAMissingOneMatchesAnyFile) {
    const auto library = scanned_library("Photos/Lib", {"a.jpg", "b.jpg"});
    const fs::path moved = folder_.path() / "Photos/Moved";
    fs::rename(library.path, moved);
    write_file(moved / "b.jpg", 999, 1'700'000'000);  // a different file under the same name
    EXPECT_EQ(search(library), std::nullopt);

    exec("UPDATE assets SET partial_hash = NULL WHERE file_name = 'b.jpg'");
    EXPECT_EQ(search(library), moved);
}

TEST_F(RelocationTest, HiddenFoldersAreNotCandidatesButAHiddenParentIsSearched) {
    const auto library = scanned_library(".parent/Lib", files_);
    fs::rename(library.path, folder_.path() / ".parent/Renamed");
    EXPECT_EQ(search(library), folder_.path() / ".parent/Renamed");

    fs::rename(folder_.path() / ".parent/Renamed", folder_.path() / ".parent/.Renamed");
    EXPECT_EQ(search(library), std::nullopt);
}

// Entries of a search root that cannot be examined (links in a loop, dangling links) or are no
// folders (pipes) are passed over, and the listing goes on to the folder the library moved to.
TEST_F(RelocationTest, UnreadableEntriesAmongTheCandidatesAreSkipped) {
    const auto library = scanned_library("Photos/Lib", files_);
    const fs::path photos = folder_.path() / "Photos";
    const std::vector<std::string> kinds = {"loop-", "dangling-", "pipe-"};
    for (int i = 0; i < 8; ++i) {
        const std::string n = std::to_string(i);
        fs::create_symlink("loop-" + n, photos / ("loop-" + n));
        fs::create_symlink(folder_.path() / "nowhere", photos / ("dangling-" + n));
        ASSERT_EQ(::mkfifo((photos / ("pipe-" + n)).c_str(), 0600), 0);
    }
    std::error_code error;
    ASSERT_FALSE(fs::is_directory(photos / "loop-0", error));
    ASSERT_EQ(error, std::errc::too_many_symbolic_link_levels);

    // The moved folder takes a name that the listing reaches after an unreadable entry.
    fs::path moved = library.path;
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 50);
        const fs::path renamed = photos / ("Moved " + std::to_string(attempt));
        fs::rename(moved, renamed);
        moved = renamed;
        bool unreadable_first = false;
        for (const fs::directory_entry& entry : fs::directory_iterator(photos)) {
            const std::string name = entry.path().filename().string();
            if (name == moved.filename().string()) break;
            unreadable_first |=
                std::ranges::any_of(kinds, [&](const std::string& kind) { return name.starts_with(kind); });
        }
        if (unreadable_first) break;
    }
    EXPECT_EQ(search(library), moved);
}

TEST_F(RelocationTest, WithoutSamplesUnderTheOldRootThereIsNoSearch) {
    const auto empty = scanned_library("Photos/Empty", {});
    fs::rename(empty.path, folder_.path() / "Photos/Empty 2");
    EXPECT_EQ(search(empty), std::nullopt);

    // Locations that merely begin with the root's text are not under it.
    const auto library = scanned_library("Photos/Lib", files_);
    exec("UPDATE asset_locations SET path = replace(path, '/Photos/Lib/', '/Photos/Lib2/')");
    fs::rename(library.path, folder_.path() / "Photos/Found");
    EXPECT_EQ(search(library), std::nullopt);
}

}  // namespace
}  // namespace quistal::library_watcher
