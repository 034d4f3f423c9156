// The error-list commands through the command table, on a real catalogue holding the three kinds
// of entries: an embedding job that used up its attempts, a failed thumbnail and a scan issue.
#include "commands/error_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "catalog/error_list.h"
#include "command_table_fixture.h"
#include "domain/records_json.h"

namespace quistal::commands::testing {
namespace {

// The id of the row in `index_jobs`. The list shows it with "job:" in front, a thumbnail as
// "thumbnail:" plus the asset id, and an error item by its bare row id; the commands take these
// list ids.
constexpr const char* kJob = "embedding:asset-a:siglip2_base:v:image";
constexpr const char* kJobEntry = "job:embedding:asset-a:siglip2_base:v:image";
constexpr const char* kThumbnailEntry = "thumbnail:asset-b";
constexpr const char* kScanIssue = "error-scan";

// Fills the catalogue with failures that are listed and others that aren't, and reads rows back as
// short strings so that one comparison covers several columns.
class ErrorCommandsTest : public CommandTableTest {
protected:
    void SetUp() override {
        CommandTableTest::SetUp();
        add_library("library-1", "Photos", "/photos");
        for (const char* id : {"asset-a", "asset-b", "asset-c"}) {
            add_asset(id, std::string(id) + ".jpg");
            add_location(id, "library-1", "/photos/" + std::string(id) + ".jpg");
        }
        // Three attempts put this job on the list. The next one also failed, but only once, so it
        // stays off the list until a test reaches it through its image.
        add_job(kJob, "asset-a", "embedding_image", "error", 3, "decode failed");
        add_job("embedding:asset-c:siglip2_base:v:image", "asset-c", "embedding_image", "error", 1, "busy");
        add_thumbnail("asset-b", "", "error");
        // A ready thumbnail as a counterpart: retry and resolve must leave it as it is.
        add_thumbnail("asset-c", "/thumbs/asset-c.jpg", "ready");
        // A scan job belongs to no image. Its id ends in the library's id, and the scan issue
        // added next refers to the same library.
        add_job("scan-library-1", std::nullopt, "scan_library", "error", 1, "unreadable");
        add_item(kScanIssue, "library-1", std::nullopt);
        // Unlike the scan issue this item names an image, so the commands can act on that image's
        // job and thumbnail as well.
        add_item("error-asset-c", "library-1", "asset-c");
    }

    // `finished_at` is filled in from the start, so that a requeued job can be seen to lose it. A
    // missing `asset_id` is stored as NULL.
    void add_job(const std::string& id, const std::optional<std::string>& asset_id, const std::string& type,
                 const std::string& status, int attempts, const std::string& error) {
        exec("INSERT INTO index_jobs (id, asset_id, job_type, status, attempts, error, created_at, updated_at, "
             "finished_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, '2024-01-01', '2024-01-01', '2024-01-01')",
             {id, asset_id, type, status, attempts, error});
    }
    // Items begin open with 0 attempts; a retry then shows as "open/1" and a resolve as
    // "resolved/0".
    void add_item(const std::string& id, const std::string& library_id, const std::optional<std::string>& asset_id) {
        exec("INSERT INTO error_items (id, library_id, asset_id, path, stage, error_kind, message, status, "
             "attempts, created_at, updated_at) VALUES (?1, ?2, ?3, '/photos', 'scan', 'read_error', 'boom', "
             "'open', 0, '2024-01-01', '2024-01-01')",
             {id, library_id, asset_id});
    }

    // In SQL, joining text with NULL gives NULL, so COALESCE puts a dash for empty columns. A
    // requeued job reads "queued/0/-/-".
    std::string job_row(const std::string& id) {
        return *text_of("SELECT status || '/' || attempts || '/' || COALESCE(error, '-') || '/' || "
                        "COALESCE(finished_at, '-') FROM index_jobs WHERE id = ?1",
                        {id});
    }
    std::string item_row(const std::string& id) {
        return *text_of("SELECT status || '/' || attempts FROM error_items WHERE id = ?1", {id});
    }
    // No value means that the row is gone, which is how a removed thumbnail differs from an
    // ignored one.
    std::optional<std::string> thumbnail_status(const std::string& asset_id) {
        return text_of("SELECT status FROM thumbnails WHERE asset_id = ?1", {asset_id});
    }
    // Joins the image with its location, of which the fixture gives each image exactly one:
    // "discovered/1" is present, "removed/0" has been taken out.
    std::string asset_row(const std::string& id) {
        return *text_of("SELECT a.status || '/' || l.is_current FROM assets a JOIN asset_locations l "
                        "ON l.asset_id = a.id WHERE a.id = ?1",
                        {id});
    }
    // Reads the catalogue directly, so expected lists don't depend on the commands under test.
    std::string listed_now() { return models::to_json(*db::load_error_items(sqlite_path(), std::nullopt)); }
};

// The other tests build on this starting point: four entries, with the once-failed job, the ready
// thumbnail and the scan job left out.
TEST_F(ErrorCommandsTest, TheFixtureListsOneEntryOfEachKind) {
    EXPECT_EQ(values_of(listed_now(), "id"),
              (std::vector<std::string>{"error-asset-c", kScanIssue, kJobEntry, kThumbnailEntry}));
}

TEST_F(ErrorCommandsTest, RetryRequeuesTheWorkOfEachKindAndStartsTheRunsItsPrefixesCallFor) {
    const std::string answer = ok("errors_retry", R"({"ids":["job:embedding:asset-a:siglip2_base:v:image",)"
                                                  R"("thumbnail:asset-b","error-scan","error-asset-c"]})");
    // Read before the runs start: the retried job and thumbnail are gone, the items stay open.
    EXPECT_EQ(values_of(answer, "id"), (std::vector<std::string>{"error-asset-c", kScanIssue}));
    EXPECT_NE(answer.find(R"("status":"open","attempts":1)"), std::string::npos) << answer;

    // Both runs may still be writing to the catalogue, so rows are read only after they have
    // ended.
    ASSERT_TRUE(app_.wait_for_threads());
    // The retry cleared attempts, error and finish time. The job is still queued after the
    // embedding run because that run stops for lack of model files before it takes up a job.
    EXPECT_EQ(job_row(kJob), "queued/0/-/-");
    EXPECT_EQ(item_row(kScanIssue), "open/1");
    // Retrying the scan issue requeues the scan job of its library, but no scan thread is started,
    // as the thread names below show.
    EXPECT_EQ(job_row("scan-library-1"), "queued/0/-/-");
    // The item of asset-c requeued its image's failed job, not its ready thumbnail.
    EXPECT_EQ(item_row("error-asset-c"), "open/1");
    EXPECT_EQ(job_row("embedding:asset-c:siglip2_base:v:image"), "queued/0/-/-");
    EXPECT_EQ(thumbnail_status("asset-c"), "ready");

    // One thumbnail pass (asset-b's file does not exist, so it fails again) and one embedding run
    // (no model files: it ends before its first image).
    auto names = app_.thread_names();
    // Sorted because the order in which the two runs start is not what is being tested.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"quistal-embed", "quistal-thumbs"}));
    EXPECT_EQ(thumbnail_status("asset-b"), "error");
    const auto completed = app_.events_of<events::EmbeddingCompleted>();
    ASSERT_EQ(completed.size(), 1U);
    EXPECT_EQ(completed[0].summary.status, "model_files_missing");
}

// Whether a run starts depends on the text of the ids, not on what they find in the catalogue.
TEST_F(ErrorCommandsTest, RunsStartOnPrefixesAloneAndNeverForItemsOrAnEmptyList) {
    const std::string before = listed_now();
    check_rows({
        {"errors_retry", R"({"ids":[]})", Ok{before}},
        {"errors_resolve", R"({"ids":[]})", Ok{before}},
    });
    // "job" without its colon is no prefix, so it counts as the id of an error item, and items
    // start no run.
    ok("errors_retry", R"({"ids":["error-scan","job"]})");
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_TRUE(app_.thread_names().empty());

    // Entries that match no row still start their runs; "thumbnail:" has an empty asset id.
    ok("errors_retry", R"({"ids":["thumbnail:","job:no-such-job"]})");
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_EQ(app_.thread_names().size(), 2U);
}

TEST_F(ErrorCommandsTest, RetryLeavesAnActiveEmbeddingRunAlone) {
    const indexing::EmbeddingControl control = *managed_.embedding_control();
    // Takes the gate the way a running embedding would, without a thread, so a thread name further
    // down could only come from the retry.
    const auto active = control.begin_run();
    ok("errors_retry", R"({"ids":["job:embedding:asset-a:siglip2_base:v:image"]})");
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_TRUE(app_.thread_names().empty());
    // The job is requeued all the same; only the start of a second run is refused.
    EXPECT_EQ(job_row(kJob), "queued/0/-/-");
    // False means that the active run was neither paused nor cancelled by the retry.
    EXPECT_FALSE(control.wait_if_paused_or_cancelled(active.run_id));
    // Gives the gate back under the id that `begin_run` handed out.
    control.finish_run(active.run_id);
}

TEST_F(ErrorCommandsTest, ResolveDismissesEachKindAndStartsNothing) {
    // States the precondition next to its use: this thumbnail never failed, so naming it in the
    // call must not turn it into an ignored one.
    exec("UPDATE thumbnails SET status = 'ready' WHERE asset_id = 'asset-c'");
    const std::string answer = ok("errors_resolve", R"({"ids":["job:embedding:asset-a:siglip2_base:v:image",)"
                                                    R"("thumbnail:asset-b","thumbnail:asset-c","error-scan"]})");
    // The one listed entry that the call didn't name is all that remains.
    EXPECT_EQ(values_of(answer, "id"), (std::vector<std::string>{"error-asset-c"}));
    // "ignored/" is 8 characters long, so only the status is compared and the other columns are
    // left open.
    EXPECT_EQ(job_row(kJob).substr(0, 8), "ignored/");
    EXPECT_EQ(thumbnail_status("asset-b"), "ignored");
    EXPECT_EQ(thumbnail_status("asset-c"), "ready");
    // Resolving doesn't count as an attempt, so the number stays 0.
    EXPECT_EQ(item_row(kScanIssue), "resolved/0");
    EXPECT_TRUE(app_.thread_names().empty());
}

TEST_F(ErrorCommandsTest, RemoveTakesTheImagesBehindTheEntriesOutOfTheCatalogue) {
    // A job entry and the error item of the same image in one call end as one entry would.
    const std::string answer = ok("errors_remove_assets",
                                  R"({"ids":["job:embedding:asset-c:siglip2_base:v:image","error-asset-c",)"
                                  R"("thumbnail:asset-b","error-scan"]})");
    // The answer is the run state and not the error list that retry and resolve give back.
    EXPECT_EQ(answer, models::to_json(state().indexing_run_state()));
    // The image's row is kept with the status "removed" and its location is no longer current;
    // nothing is deleted here.
    EXPECT_EQ(asset_row("asset-c"), "removed/0");
    EXPECT_EQ(asset_row("asset-b"), "removed/0");
    // No id in the call leads to asset-a, so it keeps its place and its job stays on the list.
    EXPECT_EQ(asset_row("asset-a"), "discovered/1");
    // Thumbnail rows are deleted, whereas resolving would have kept them as ignored.
    EXPECT_EQ(thumbnail_status("asset-c"), std::nullopt);
    EXPECT_EQ(thumbnail_status("asset-b"), std::nullopt);
    EXPECT_EQ(job_row("embedding:asset-c:siglip2_base:v:image").substr(0, 8), "ignored/");
    EXPECT_EQ(item_row("error-asset-c"), "resolved/0");
    // A scan issue names no image: only the item itself is resolved.
    EXPECT_EQ(item_row(kScanIssue), "resolved/0");
    // The library's scan job keeps its error, attempts and finish time, where a retry of the same
    // item would have requeued it.
    EXPECT_EQ(job_row("scan-library-1"), "error/1/unreadable/2024-01-01");
    EXPECT_EQ(values_of(listed_now(), "id"), (std::vector<std::string>{kJobEntry}));
}

// Each call has to be one transaction: either the work for all its ids is kept or none of it.
TEST_F(ErrorCommandsTest, AStatementThatFailsForOneIdUndoesTheWholeCall) {
    // RAISE(ABORT) undoes only the statement that fired the trigger and leaves earlier ones in the
    // transaction standing, so the command has to roll those back itself. The message of the
    // trigger comes out as the error text of the call.
    exec("CREATE TRIGGER refuse_scan_issue BEFORE UPDATE ON error_items WHEN OLD.id = 'error-scan' "
         "BEGIN SELECT RAISE(ABORT, 'item locked'); END");
    const std::string before = listed_now();
    // The refused id stands last in each list, so with ids handled in order there are changes to
    // undo by the time it fails.
    check_rows({
        {"errors_retry", R"({"ids":["thumbnail:asset-b","job:embedding:asset-a:siglip2_base:v:image","error-scan"]})",
         Err{"item locked"}},
        {"errors_resolve", R"({"ids":["job:embedding:asset-a:siglip2_base:v:image","error-scan"]})",
         Err{"item locked"}},
        {"errors_remove_assets", R"({"ids":["error-asset-c","error-scan"]})", Err{"item locked"}},
    });
    EXPECT_EQ(listed_now(), before);
    EXPECT_EQ(job_row(kJob), "error/3/decode failed/2024-01-01");
    EXPECT_EQ(thumbnail_status("asset-b"), "error");
    EXPECT_EQ(asset_row("asset-c"), "discovered/1");
    // The retry also named a "job:" and a "thumbnail:" id, which would normally start two runs;
    // after the failure it must start none.
    ASSERT_TRUE(app_.wait_for_threads());
    EXPECT_TRUE(app_.thread_names().empty());
}

// An id that starts with "job:" or "thumbnail:" gives the rest as its key, even when the rest is
// empty. Anything else is an item and keeps the whole id as key, as "JOB:x" does.
TEST(ErrorEntryIds, AreToldApartByCaseSensitivePrefixesInOrder) {
    struct Row {
        std::string_view id;
        ErrorEntryKind kind;
        std::string_view key;
    };
    // In "job:thumbnail:x" only the first prefix is taken off, which leaves a job with the key
    // "thumbnail:x".
    for (const Row& row : {
             Row{"job:scan-1", ErrorEntryKind::Job, "scan-1"},
             Row{"job:", ErrorEntryKind::Job, ""},
             Row{"job:thumbnail:x", ErrorEntryKind::Job, "thumbnail:x"},
             Row{"thumbnail:asset-1", ErrorEntryKind::Thumbnail, "asset-1"},
             Row{"thumbnail:", ErrorEntryKind::Thumbnail, ""},
             Row{"job", ErrorEntryKind::Item, "job"},
             Row{"JOB:x", ErrorEntryKind::Item, "JOB:x"},
             Row{"thumbnail", ErrorEntryKind::Item, "thumbnail"},
             Row{"error-1", ErrorEntryKind::Item, "error-1"},
         }) {
        const ErrorEntryId entry = parse_error_entry_id(row.id);
        EXPECT_EQ(entry.kind, row.kind) << row.id;
        EXPECT_EQ(entry.key, row.key) << row.id;
    }
}

}  // namespace
}  // namespace quistal::commands::testing
