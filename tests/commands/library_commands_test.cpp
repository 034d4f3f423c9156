/*
 * Drives the library commands against a catalogue, an in-memory indexing state and folders on
 * disk, then checks that these agree. Choosing folders normalises and merges paths and registers
 * libraries; removing, cleaning, relocating and rescanning then act on a library by its id or on
 * its assets. The command answers are compared with the shared state, while direct SQL and the raw
 * shard files show what was stored. Tests that need scanned or embedded images must wait for the
 * background run to end before they look at its results or issue the next command.
 */
#include "commands/library_commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "commands/embedding_runs.h"
#include "commands/scan_runs.h"
#include "commands/search_commands.h"
#include "embedding/vector_store.h"
#include "run_fixture.h"

namespace quistal::commands::testing {
namespace {

// Keeps the order of the folders, so comparing the result with an expected list also checks which
// library comes first.
std::vector<std::string> paths_of(const std::vector<models::SourceFolder>& folders) {
    std::vector<std::string> paths;
    for (const models::SourceFolder& folder : folders) paths.push_back(folder.path);
    return paths;
}

// The key trims blanks at both ends and then trailing slashes, so "  /photos/shoots//  " gives
// "/photos/shoots". A text made only of slashes stays as it is, since cutting "/" down would leave
// an empty key, and blanks alone do give an empty key.
TEST(LibraryPathKeyTest, NormalFormOfFolderTexts) {
    const struct {
        std::string path;
        std::string key;
    } cases[] = {
        {"  /photos/shoots//  ", "/photos/shoots"},
        {"/", "/"},
        {"//", "//"},
        {"   ", ""},
        // On Linux a backslash is part of a file name, never a separator.
        {"/photos\\raw\\", "/photos\\raw\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(library_path_key(c.path), c.key) << c.path;
}

class LibraryCommandTest : public RunCommandTest {
protected:
    // Answers the whole merged list, known libraries included, and not just the paths passed in.
    // Callers that index into the answer depend on that order.
    std::vector<models::SourceFolder> choose(const std::vector<std::string>& paths,
                                             const models::AddLibraryOptions& options = {}) {
        return expect_ok(library_choose_folders(paths, options, state_, status_));
    }
    std::string library_status(const std::string& id) {
        // A missing row reads as empty text, so a comparison with a status name fails as an
        // ordinary expectation instead of reading an empty optional.
        return text_of("SELECT status FROM libraries WHERE id = ?1", {id}).value_or("");
    }
    std::string asset_status(const std::string& id) {
        return text_of("SELECT status FROM assets WHERE id = ?1", {id}).value_or("");
    }
    // Every shard file's text, to see whose vectors are stored.
    std::string stored_vectors() {
        std::string all;
        // The directory iterator throws on a folder that does not exist, and the store's folder
        // may not have been created yet, so that case counts as no vectors.
        if (!fs::exists(status_.vector_store_dir)) return all;
        // The iteration order is unspecified, so the joined text is fit for looking up an asset id
        // but not for comparing as a whole.
        for (const auto& entry : fs::recursive_directory_iterator(status_.vector_store_dir)) {
            if (entry.is_regular_file()) all += embedding_testing::read_text(entry.path());
        }
        return all;
    }
};

// Two spellings of one folder register once and the first spelling is kept, which is why
// "/photos/shoots/" stays as typed and, ending in a slash, gets the name "Folder". Nesting goes by
// whole path parts: "/a/b" swallows "/a/b/c" but not "/a/bc". The root is the exception, as "/"
// and "/a" are both registered.
TEST_F(LibraryCommandTest, ChosenPathsAreDeduplicatedAndNeverNested) {
    const struct {
        std::vector<std::string> paths;
        std::vector<std::string> registered;  // paths as answered
        std::vector<std::string> names;
    } cases[] = {
        {{"/photos/shoots", "/photos/shoots/"}, {"/photos/shoots"}, {"shoots"}},
        {{"/photos/shoots/", "/photos/shoots"}, {"/photos/shoots/"}, {"Folder"}},
        {{"/a/b", "/a/b/c", "/a/bc"}, {"/a/b", "/a/bc"}, {"b", "bc"}},
        {{"/", "/a"}, {"/", "/a"}, {"Folder", "a"}},
        {{"   ", ""}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.paths));
        exec("DELETE FROM libraries");
        // Both the table and the state have to be emptied between cases, because choosing merges
        // the known libraries of either into its answer and the previous case would show up in the
        // next.
        state_.replace_indexing_state({});
        const auto answer = choose(c.paths);
        EXPECT_EQ(paths_of(answer), c.registered);
        // The size check above does not stop the test, so the loop is bounded by both lists to
        // stay in range when the answer has an unexpected length.
        for (std::size_t i = 0; i < answer.size() && i < c.names.size(); ++i) {
            EXPECT_EQ(answer[i].name, c.names[i]);
            // The id comes from the normalised key and not from the path as typed, so
            // "/photos/shoots/" and "/photos/shoots" lead to the same library.
            EXPECT_EQ(answer[i].id, db::library_id(library_path_key(answer[i].path)));
            EXPECT_EQ(answer[i].status, "queued");
            EXPECT_EQ(answer[i].sizeLabel, "Scanning");
            EXPECT_TRUE(answer[i].selected);
            EXPECT_EQ(library_status(answer[i].id), "active");
        }
        // Refused duplicates and nested folders must leave no row behind: the three paths of the
        // "/a/b" case give two rows, and the blank paths give none.
        EXPECT_EQ(count_of("SELECT COUNT(*) FROM libraries"), static_cast<std::int64_t>(c.registered.size()));
        EXPECT_EQ(state_.indexing_run_state().sourceFolders, answer);
    }
}

// Choosing again turns the selection back on and makes the catalogue row active, yet the status
// shown in the answer stays "missing". The two statuses are separate values and are checked
// separately.
TEST_F(LibraryCommandTest, KnownLibrariesComeFirstAndKeepTheirStatuses) {
    const auto known = choose({"/a/b", "/c"});
    state_.with_mut([](state::InnerState& inner) {
        inner.source_folders[1].status = "missing";
        inner.source_folders[1].selected = false;
    });
    // The status is held in the state and in the catalogue, so the setup has to change both to
    // describe one missing library.
    exec("UPDATE libraries SET status = 'missing' WHERE id = ?1", {known[1].id});

    // A folder containing a known library adds nothing; an empty choice re-registers the known.
    for (const std::vector<std::string>& paths : {std::vector<std::string>{"/a"}, std::vector<std::string>{}}) {
        const auto answer = choose(paths);
        EXPECT_EQ(paths_of(answer), (std::vector<std::string>{"/a/b", "/c"}));
        EXPECT_EQ(answer[1].status, "missing");
        EXPECT_TRUE(answer[1].selected);
        EXPECT_EQ(library_status(known[1].id), "active");
    }
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM libraries"), 2);
}

// The strategy is replaced on each choice and not remembered: the second call passes default
// options, and the summary goes back to "Recent projects first".
TEST_F(LibraryCommandTest, ChosenStrategyBecomesTheStatesStrategy) {
    choose({"/a"}, models::AddLibraryOptions{.priorityStrategy = "Largest folders first"});
    EXPECT_EQ(state_.indexing_run_state().indexingSummary.priorityStrategy, "Largest folders first");
    choose({"/a"});
    EXPECT_EQ(state_.indexing_run_state().indexingSummary.priorityStrategy, "Recent projects first");
}

// Choosing has to read the catalogue as well as the state. With the state's list alone, "/old"
// would drop out of the answer and "/old/inner" would pass as a new folder instead of being
// refused.
TEST_F(LibraryCommandTest, LibrariesMissingFromTheStateAreKeptNotHidden) {
    // The state's list could not be loaded at start, so it is empty while the catalogue lists one.
    add_library("library-old", "old", "/old");
    const auto answer = choose({"/new"});
    EXPECT_EQ(paths_of(answer), (std::vector<std::string>{"/old", "/new"}));
    EXPECT_EQ(library_status("library-old"), "active");
    // And a folder inside it is refused as nested.
    EXPECT_EQ(paths_of(choose({"/old/inner"})), (std::vector<std::string>{"/old", "/new"}));
}

TEST_F(LibraryCommandTest, RemovedLibraryStaysRemovedAndItsFailedScanDoesNotCountAgain) {
    add_library("library-gone", "gone", "/gone", "removed");
    exec("INSERT INTO index_jobs (id, job_type, status, error, created_at, updated_at) "
         "VALUES (?1, 'scan_library', 'error', 'root unreadable', datetime('now'), datetime('now'))",
         {db::scan_job_id("library-gone")});
    choose({"/new"});
    EXPECT_EQ(library_status("library-gone"), "removed");
    // The seeded failed scan job belongs to a removed library, so the error count must leave it
    // out.
    EXPECT_EQ(state_.indexing_run_state().indexingSummary.errors, 0U);
    // Chosen again, it comes back under its old id.
    const auto again = choose({"/gone"});
    EXPECT_EQ(again.back().id, db::library_id("/gone"));
}

// Library A owns two images; a third lies, current, in both A and the active library B.
class LibraryRemovalTest : public LibraryCommandTest {
protected:
    // The base setup has to run first, since the rows and files below go into the catalogue and
    // folders it provides. Each image then gets an entry in every table the removal has to clear,
    // so that a table left out would show up as surplus rows.
    void SetUp() override {
        LibraryCommandTest::SetUp();
        add_library(a_, "a", "/lib/a");
        add_library(b_, "b", "/lib/b");
        exec("INSERT INTO collections (id, name, created_at, updated_at) "
             "VALUES ('favourites', 'Favourites', datetime('now'), datetime('now'))");
        for (const char* id : {"own-1", "own-2", "shared"}) {
            add_asset(id, std::string(id) + ".jpg");
            add_location(id, a_, std::string("/lib/a/") + id + ".jpg");
            add_embedding(id, "siglip2_base");
            exec("INSERT INTO index_jobs (id, asset_id, job_type, status, created_at, updated_at) "
                 "VALUES (?1, ?2, 'embedding_siglip2_base', 'completed', datetime('now'), datetime('now'))",
                 {std::string("job-") + id, id});
            exec("INSERT INTO recent_asset_views (asset_id, source, viewed_at) VALUES (?1, 'grid', datetime('now'))",
                 {id});
            exec("INSERT INTO collection_assets (id, collection_id, asset_id, created_at) "
                 "VALUES (?1, 'favourites', ?2, datetime('now'))",
                 {std::string("entry-") + id, id});
        }
        // This second current location is what keeps "shared" alive: removing library A takes away
        // one of its two locations, while both "own" images lose their only one.
        add_location("shared", b_, "/lib/b/shared.jpg");
        fs::create_directories(status_.thumbnails_dir);
        for (const char* id : {"own-1", "shared"}) {
            const fs::path thumb = fs::path(status_.thumbnails_dir) / (std::string(id) + ".jpg");
            std::ofstream(thumb) << "jpeg";
            add_thumbnail(id, thumb.string());
        }
        // A stored thumbnail path outside the thumbnails folder is never deleted.
        outside_ = folder_.path() / "outside.jpg";
        std::ofstream(outside_) << "keep";
        // The row for "own-2" must go with the removal although its file must stay, which
        // separates deleting the catalogue entry from deleting the file it points to.
        add_thumbnail("own-2", outside_.string());
        exec("INSERT INTO error_items (id, library_id, stage, error_kind, message, status, created_at, updated_at) "
             "VALUES ('error-a', ?1, 'scan', 'unreadable', 'm', 'open', datetime('now'), datetime('now'))",
             {a_});
        std::vector<vector_store::VectorRecord> records;
        for (const char* id : {"own-1", "own-2", "shared"}) {
            // The asset id appears in the stored record, so searching the shard text for "own-1"
            // shows whether its vector is still there.
            records.push_back(vector_store::VectorRecord{
                .vectorStoreId = std::string("v-") + id, .assetId = id, .modelProfileId = "siglip2_base",
                .modelVersion = "v", .modality = "image", .embeddingDim = 2, .vector = {1.0F, 0.0F}});
        }
        expect_ok(vector_store::LocalVectorStore(status_.vector_store_dir).upsert_records(records));
        // This job belongs to the library and not to an image. It carries no asset id and is
        // expected to outlive the removal, unlike the images' embedding jobs.
        exec("INSERT INTO index_jobs (id, job_type, status, created_at, updated_at) "
             "VALUES (?1, 'scan_library', 'completed', datetime('now'), datetime('now'))",
             {db::scan_job_id(a_)});
    }

    // Reads the first column of each row in query order. A query that may give several rows needs
    // its own ORDER BY for the comparison to be stable.
    std::vector<std::string> remaining(const std::string& sql) {
        auto statement = expect_ok(db().prepare(sql));
        return expect_ok(db::read_rows(statement, [](db::Statement& row) { return row.text(0); }));
    }

    const std::string a_ = "library-a";
    const std::string b_ = "library-b";
    fs::path outside_;
};

TEST_F(LibraryRemovalTest, RemovesOnlyTheLibrarysOwnImagesEverywhere) {
    const auto answer = expect_ok(library_remove_folder_index(a_, state_, status_));

    EXPECT_EQ(paths_of(answer.sourceFolders), (std::vector<std::string>{"/lib/b"}));
    EXPECT_EQ(state_.indexing_run_state(), answer);
    EXPECT_EQ(library_status(a_), "removed");
    EXPECT_EQ(asset_status("own-1"), "removed");
    EXPECT_EQ(asset_status("own-2"), "removed");
    // Library B still lists this image as current, so its status stays untouched, and so do its
    // thumbnail, embedding, view, collection entry and vector below.
    EXPECT_EQ(asset_status("shared"), "discovered");
    const std::vector<std::string> shared_only{"shared"};
    EXPECT_EQ(remaining("SELECT asset_id FROM thumbnails"), shared_only);
    EXPECT_EQ(remaining("SELECT asset_id FROM embeddings"), shared_only);
    EXPECT_EQ(remaining("SELECT asset_id FROM recent_asset_views"), shared_only);
    EXPECT_EQ(remaining("SELECT asset_id FROM collection_assets"), shared_only);
    EXPECT_EQ(remaining("SELECT id FROM index_jobs ORDER BY id"),
              (std::vector<std::string>{"job-shared", db::scan_job_id(a_)}));
    EXPECT_EQ(text_of("SELECT status FROM error_items WHERE id = 'error-a'"), "resolved");

    EXPECT_FALSE(fs::exists(fs::path(status_.thumbnails_dir) / "own-1.jpg"));
    EXPECT_TRUE(fs::exists(fs::path(status_.thumbnails_dir) / "shared.jpg"));
    EXPECT_TRUE(fs::exists(outside_));
    const std::string vectors = stored_vectors();
    EXPECT_EQ(vectors.find("own-1"), std::string::npos);
    EXPECT_EQ(vectors.find("own-2"), std::string::npos);
    EXPECT_NE(vectors.find("shared"), std::string::npos);
}

// An unknown id counts as success here, unlike in relocating and rescanning, which answer "library
// not found".
TEST_F(LibraryRemovalTest, UnknownLibraryChangesNoLibraryAndStillAnswersTheState) {
    const auto answer = expect_ok(library_remove_folder_index("library-none", state_, status_));
    EXPECT_EQ(paths_of(answer.sourceFolders).size(), 2U);
    EXPECT_EQ(library_status(a_), "active");
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM embeddings"), 3);
}

TEST_F(LibraryRemovalTest, FailingTransactionChangesNothing) {
    // Without this table the removal's SQL fails on the way, which shows whether the changes to
    // other tables are undone with it.
    exec("DROP TABLE collection_assets");
    const auto answer = library_remove_folder_index(a_, state_, status_);
    // Stops the test on an unexpected success, because error() may be read only when no value is
    // held.
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().find("collection_assets"), std::string::npos) << answer.error();
    EXPECT_EQ(library_status(a_), "active");
    EXPECT_EQ(count_of("SELECT COUNT(*) FROM thumbnails"), 3);
    // Deleted files and vectors cannot be rolled back with the transaction, so a failure in the
    // catalogue has to leave both in place. Deleting them before the commit would break this.
    EXPECT_TRUE(fs::exists(fs::path(status_.thumbnails_dir) / "own-1.jpg"));
    EXPECT_NE(stored_vectors().find("own-1"), std::string::npos);
}

// A "missing" status alone is not enough to retire an asset. "gone" has only a location that is no
// longer current and becomes "removed", while "moved" still has a current one and stays "missing".
TEST_F(LibraryCommandTest, CleaningRetiresOnlyMissingAssetsWithoutACurrentLocation) {
    add_library("library-a", "a", "/lib/a");
    add_asset("gone", "gone.jpg", "jpg", "2024-01-01 00:00:00", "missing");
    add_location("gone", "library-a", "/lib/a/gone.jpg", /*current=*/false);
    add_asset("moved", "moved.jpg", "jpg", "2024-01-01 00:00:00", "missing");
    add_location("moved", "library-a", "/lib/a/moved.jpg");

    const auto answer = expect_ok(library_clean_missing_assets(state_, status_));
    EXPECT_EQ(asset_status("gone"), "removed");
    EXPECT_EQ(asset_status("moved"), "missing");
    EXPECT_EQ(state_.indexing_run_state(), answer);
}

TEST_F(LibraryCommandTest, RelocationPointsTheLibraryAtItsNewFolder) {
    const fs::path old_root = make_image_folder("old", 2);
    const auto chosen = choose({old_root.string()});
    expect_ok(indexing_start(std::nullopt, app_, state_, status_, scan_control_));
    ASSERT_TRUE(wait_for_runs());
    // Taken only after the scan has ended, since a run still in progress could change the state
    // and make the comparisons below fail for no fault of the relocation.
    const models::IndexingRunState before = state_.indexing_run_state();

    const struct {
        std::string library_id;
        std::string new_path;
        std::string error;
    } failures[] = {
        {chosen[0].id, (folder_.path() / "nowhere").string(), "new folder is not readable"},
        {"library-none", folder_.path().string(), "library not found"},
    };
    // Each case breaks one condition only: a known library with a folder that does not exist, then
    // an existing folder with an unknown library. Either way the state must equal the snapshot.
    for (const auto& f : failures) {
        const auto answer = library_relocate_folder(f.library_id, f.new_path, state_, status_);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), f.error);
        EXPECT_EQ(state_.indexing_run_state(), before);
    }

    const fs::path new_root = folder_.path() / "new";
    // The folder is really moved, so the new path is readable and holds the same file names under
    // another root.
    fs::rename(old_root, new_root);
    const auto answer = expect_ok(library_relocate_folder(chosen[0].id, new_root.string(), state_, status_));
    ASSERT_EQ(answer.sourceFolders.size(), 1U);
    EXPECT_EQ(answer.sourceFolders[0].id, chosen[0].id);
    EXPECT_EQ(answer.sourceFolders[0].path, new_root.string());
    // No scan runs between the relocation and this search, so the new path of "photo-1" has to
    // come from the relocation itself.
    const auto listed = expect_ok(search_text("photo-1", {}, std::nullopt, std::nullopt, std::nullopt, status_, state_));
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_EQ(listed[0].path, (new_root / "photo-1.png").string());
}

TEST_F(LibraryCommandTest, RescanStartsARunForAKnownLibraryOnly) {
    // Two libraries are registered so that the test can tell a rescan of one from a run over both.
    const auto chosen = choose({make_image_folder("shoots", 1).string(), make_image_folder("other", 1).string()});
    const auto unknown = library_rescan_folder("library-none", app_, state_, status_, scan_control_);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), "library not found");

    const auto answer = expect_ok(library_rescan_folder(chosen[1].id, app_, state_, status_, scan_control_));
    // Only the rescanned library changes to "indexing" in the answer. The other remains "queued",
    // and after the run it still has no scan job status.
    EXPECT_EQ(answer.sourceFolders[0].status, "queued");
    EXPECT_EQ(answer.sourceFolders[1].status, "indexing");
    ASSERT_TRUE(wait_for_runs());
    EXPECT_EQ(scan_job_status(chosen[0].id), "");
    EXPECT_EQ(scan_job_status(chosen[1].id), "completed");
}

// The whole road: a library scanned, previewed and embedded, then removed; nothing of it is
// left to find.
TEST_F(LibraryCommandTest, RemovedLibraryLeavesNoThumbnailVectorOrHit) {
    const fs::path folder = make_image_folder("shoots", 3);
    const auto chosen = choose({folder.string()});
    expect_ok(indexing_start(std::nullopt, app_, state_, status_, scan_control_));
    ASSERT_TRUE(wait_for_runs());
    install_models();
    start_embedding_run(app_, status_, state_, embedding_control_);
    ASSERT_TRUE(wait_for_runs());
    // Checks that there are three thumbnails and three embeddings to lose. Without this the empty
    // results after the removal would prove nothing.
    ASSERT_EQ(std::distance(fs::directory_iterator(status_.thumbnails_dir), fs::directory_iterator()), 3);
    ASSERT_EQ(app_.events_of<events::EmbeddingCompleted>().at(0).summary.completed, 3U);

    const auto answer = expect_ok(library_remove_folder_index(chosen[0].id, state_, status_));
    EXPECT_TRUE(answer.sourceFolders.empty());
    EXPECT_EQ(answer.indexingSummary.discovered, 0U);
    EXPECT_EQ(std::distance(fs::directory_iterator(status_.thumbnails_dir), fs::directory_iterator()), 0);
    EXPECT_EQ(stored_vectors().find("asset-"), std::string::npos);
    EXPECT_TRUE(expect_ok(search_text("a photo", {}, std::nullopt, std::nullopt, std::nullopt, status_, state_)).empty());
    // The query image is one of the removed library's own pictures, so a vector left in the store
    // would be a very close match and would show up here.
    EXPECT_TRUE(
        expect_ok(search_image((folder / "photo-0.png").string(), {}, std::nullopt, std::nullopt, status_, state_))
            .empty());
}

}  // namespace
}  // namespace quistal::commands::testing
