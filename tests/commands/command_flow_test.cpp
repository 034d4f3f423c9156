// The command table end to end on a real image folder and the tiny encoders: a library added,
// scanned and embedded, then the failures of a file that is no image retried, resolved and
// finally removed, with searches before and after.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../embedding/model_test_support.h"
#include "command_table_fixture.h"
#include "domain/records_json.h"
#include "platform/json/json_reader.h"

namespace quistal::commands::testing {
namespace {

namespace fs = std::filesystem;
using namespace embedding_testing;

// Spliced into the search arguments because `search_text` refuses a call without a `filters` key;
// two empty lists satisfy it.
constexpr const char* kFilters = R"("filters":{"kinds":[],"tags":[]})";

// Adds the tiny encoders and a folder with two readable images and one unreadable file to the base
// fixture, so that scans, thumbnails and embedding runs do real work.
class CommandFlowTest : public CommandTableTest {
protected:
    void SetUp() override {
        CommandTableTest::SetUp();
        lay_out_model_folder(status_.models_dir, "siglip2_base", tiny_encoders());
        fs::create_directories(photos_);
        write_png(photos_ / "chair.png", 40, 30, 3, pattern_pixels(40, 30, 3));
        write_png(photos_ / "lamp.png", 16, 64, 4, pattern_pixels(16, 64, 4));
        // The .jpg name gets the file catalogued by the scan like an image, while its content
        // makes the thumbnail and the embedding fail later.
        write_text(photos_ / "broken.jpg", "not an image");
    }

    // Calls and then waits for every run the call started.
    std::string ok_and_wait(std::string_view command, std::string_view args = "{}") {
        // The answer is taken before the wait, so a test that wants the outcome of the runs has to
        // ask again, for example with `errors()`. The wait is checked with EXPECT because gtest's
        // ASSERT macros need a function returning void.
        std::string answer = ok(command, args);
        EXPECT_TRUE(app_.wait_for_threads());
        return answer;
    }

    std::string errors() { return ok("errors_list"); }
    std::string text_search() {
        return ok("search_text", std::string(R"({"query":"chair",)") + kFilters + "}");
    }

    // `folder_` belongs to a base class and so exists before this initialiser reads it; the
    // directory itself is made in `SetUp`.
    fs::path photos_ = folder_.path() / "photos";
};

// Each step builds on the rows the previous one left behind, so the calls can't be reordered
// freely.
TEST_F(CommandFlowTest, FailuresOfAFileThatIsNoImageAreRetriedResolvedAndRemoved) {
    ok("library_choose_folders", R"({"paths":[")" + photos_.string() +
                                     R"("],"options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false}})");
    ok_and_wait("indexing_start");
    // The id exists only once the scan has catalogued the file, and every entry id below is built
    // from it.
    const std::string broken = *text_of("SELECT id FROM assets WHERE file_name = 'broken.jpg'");
    EXPECT_EQ(values_of(errors(), "id"), std::vector<std::string>{"thumbnail:" + broken});

    // Retrying the thumbnail renders it again, and it fails again.
    const std::string retried = ok_and_wait("errors_retry", R"({"ids":["thumbnail:)" + broken + R"("]})");
    // The retry answers with the list as it stood before the new thumbnail run, hence empty; the
    // same entry is back once that run has failed.
    EXPECT_EQ(retried, "[]");
    EXPECT_EQ(values_of(errors(), "id"), std::vector<std::string>{"thumbnail:" + broken});
    ok("errors_resolve", R"({"ids":["thumbnail:)" + broken + R"("]})");
    EXPECT_EQ(errors(), "[]");

    // Three runs use up the embedding job's attempts; then it is listed.
    for (int run = 0; run < 3; ++run) ok_and_wait("indexing_embed_missing");
    // The entry id is "job:" followed by the job's own id, which holds the asset, the profile and
    // the model version. The version is read from the catalogue so that a new model version
    // doesn't break the test.
    const std::string job_entry = "job:embedding:" + broken + ":siglip2_base:" +
                                  *text_of("SELECT model_version FROM model_profiles WHERE id = 'siglip2_base'") +
                                  ":image";
    EXPECT_EQ(values_of(errors(), "id"), std::vector<std::string>{job_entry});
    // The failed file doesn't keep the other two from being found. `values_of` sorts, so this says
    // nothing about ranking.
    EXPECT_EQ(values_of(text_search(), "fileName"), (std::vector<std::string>{"chair.png", "lamp.png"}));

    // Retrying the job starts a run that tries it once more.
    EXPECT_EQ(ok_and_wait("errors_retry", R"({"ids":[")" + job_entry + R"("]})"), "[]");
    EXPECT_EQ(app_.thread_names().back(), "quistal-embed");
    // The retry sets the used-up count of 3 back to 0, and the one run it starts fails once, which
    // gives 1.
    EXPECT_EQ(integer_of("SELECT attempts FROM index_jobs WHERE asset_id = ?1", {broken}), 1);

    // Removing the image takes it out of every listing, and the summary no longer counts it.
    const std::string state_answer = ok("errors_remove_assets", R"({"ids":["thumbnail:)" + broken + R"("]})");
    EXPECT_NE(state_answer.find(R"("indexingSummary":{"discovered":2,)"), std::string::npos) << state_answer;
    EXPECT_EQ(values_of(ok("library_list_assets"), "fileName"), (std::vector<std::string>{"chair.png", "lamp.png"}));
    // With the one attempt already counted, two more runs would make 3 and list the job again if
    // removal had left it open.
    for (int run = 0; run < 2; ++run) ok_and_wait("indexing_embed_missing");
    EXPECT_EQ(errors(), "[]");
}

TEST_F(CommandFlowTest, LibraryRowsHandTheirArgumentsToTheirBodies) {
    const fs::path nested = photos_ / "sub";
    const fs::path other = folder_.path() / "other";
    const fs::path moved = folder_.path() / "other-moved";
    fs::create_directories(nested);
    fs::create_directories(other);
    write_png(nested / "rug.png", 8, 8, 3, pattern_pixels(8, 8, 3));
    write_png(other / "stool.png", 12, 10, 3, pattern_pixels(12, 10, 3));
    // Without the unreadable file the listings below hold real images only.
    fs::remove(photos_ / "broken.jpg");

    const std::string options = R"("options":{"skipDuplicates":false,"ignoreTinyImages":false,"lowPowerMode":false})";
    const std::string chosen = ok("library_choose_folders", R"({"paths":[")" + photos_.string() + R"(",")" +
                                                                nested.string() + R"(",")" + other.string() +
                                                                R"("],)" + options + "}");
    // The folder inside another library is refused.
    EXPECT_EQ(values_of(chosen, "path"), (std::vector<std::string>{other.string(), photos_.string()}));
    const std::string photos_id = *text_of("SELECT id FROM libraries WHERE root_path = ?1", {photos_.string()});
    const std::string other_id = *text_of("SELECT id FROM libraries WHERE root_path = ?1", {other.string()});

    // Only the first library is named, so stool.png must be absent although its folder is
    // registered too. rug.png arrives through its parent folder.
    ok_and_wait("indexing_start", R"({"libraryIds":[")" + photos_id + R"("]})");
    EXPECT_EQ(values_of(ok("library_list_assets"), "fileName"),
              (std::vector<std::string>{"chair.png", "lamp.png", "rug.png"}));

    // After the rename the old root is gone, so the rescan can find stool.png only through the
    // path given to the relocate call.
    fs::rename(other, moved);
    const std::string relocated = ok("library_relocate_folder", R"({"libraryId":")" + other_id +
                                                                     R"(","newPath":")" + moved.string() + R"("})");
    EXPECT_NE(relocated.find(R"("path":")" + moved.string() + R"(")"), std::string::npos) << relocated;
    ok_and_wait("library_rescan_folder", R"({"libraryId":")" + other_id + R"("})");
    // Sorted by full path, so "other-moved" comes before "photos", and rug.png last because of its
    // "sub" folder.
    EXPECT_EQ(values_of(ok("library_list_assets"), "path"),
              (std::vector<std::string>{(moved / "stool.png").string(), (photos_ / "chair.png").string(),
                                        (photos_ / "lamp.png").string(), (nested / "rug.png").string()}));

    // Removing a library takes its images and their thumbnail files with it.
    const std::string chair_thumbnail = *text_of(
        "SELECT t.thumb_path FROM thumbnails t JOIN assets a ON a.id = t.asset_id WHERE a.file_name = 'chair.png'");
    // Shows that the file was there, without which its absence after the removal would prove
    // nothing.
    ASSERT_TRUE(fs::exists(chair_thumbnail));
    const std::string removed = ok("library_remove_folder_index", R"({"libraryId":")" + photos_id + R"("})");
    EXPECT_EQ(removed, models::to_json(state().indexing_run_state()));
    EXPECT_EQ(values_of(ok("library_list_assets"), "fileName"), std::vector<std::string>{"stool.png"});
    EXPECT_FALSE(fs::exists(chair_thumbnail));
    ok("library_clean_missing_assets");
    // The relocate row passes a folder that exists, which leaves the unknown library id as the
    // reason for the error.
    check_rows({
        {"library_rescan_folder", R"({"libraryId":"library-nowhere"})", Err{"library not found"}},
        {"library_relocate_folder", R"({"libraryId":"library-nowhere","newPath":")" + moved.string() + R"("})",
         Err{"library not found"}},
    });
}

}  // namespace
}  // namespace quistal::commands::testing
