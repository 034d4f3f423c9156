// The scan job status callback on a real catalogue.
#include "ingest/scan_job_status.h"

#include <gtest/gtest.h>

#include "scanner_fixture.h"

namespace quistal::scanner::testing {
namespace {

// Checks where a reported scan status ends up: in the library's index_jobs row when it can be
// stored, or as a JobError event on the recording emitter when it cannot. The row is compared as
// one string, so status, error and both time marks are checked together.
class ScanJobStatusTest : public ScannerTest {
protected:
    // Joining text with NULL gives NULL in SQL, so without COALESCE a job with no error would lose
    // its whole row. Times shrink to 0 or 1, keeping clock values out of the comparison.
    std::string job_row(const std::string& library_id) {
        return text_of("SELECT status || '|' || COALESCE(error, 'null') || '|' || "
                       "(started_at IS NOT NULL) || '|' || (finished_at IS NOT NULL) "
                       "FROM index_jobs WHERE id = ?1",
                       {db::scan_job_id(library_id)})
            .value_or("<no job>");
    }
};

TEST_F(ScanJobStatusTest, ReportsMoveTheJobThroughRunningToItsOutcome) {
    const models::SourceFolder folder = add_library_folder(make_folder("lib"));
    EXPECT_EQ(job_row(folder.id), "queued|null|0|0");

    report_scan_job_status(sqlite_path(), emitter_, folder.id, "running", std::nullopt);
    EXPECT_EQ(job_row(folder.id), "running|null|1|0");

    report_scan_job_status(sqlite_path(), emitter_, folder.id, "error",
                           std::string("scan completed with read errors"));
    EXPECT_EQ(job_row(folder.id), "error|scan completed with read errors|1|1");

    // "completed" stores no error even when a message comes with it.
    report_scan_job_status(sqlite_path(), emitter_, folder.id, "completed", std::string("ignored"));
    // The error text of the previous report is gone, while started_at is still set.
    EXPECT_EQ(job_row(folder.id), "completed|null|1|1");
    EXPECT_TRUE(emitter_.events().empty());
}

TEST_F(ScanJobStatusTest, AStatusThatCannotBeStoredBecomesAJobErrorEvent) {
    // A folder where the catalogue file should be: no connection can be opened on it.
    const std::string unusable = make_folder("not-a-database").string();

    report_scan_job_status(unusable, emitter_, "library-1", "running", std::nullopt);

    const auto errors = emitter_.events_of<events::JobError>();
    ASSERT_EQ(errors.size(), 1U);
    // No library is registered here, so the job id comes from the library id alone.
    EXPECT_EQ(errors[0].jobId, "scan-library-1");
    EXPECT_EQ(errors[0].assetId, std::nullopt);
    EXPECT_FALSE(errors[0].error.empty());
    EXPECT_EQ(events::channel_of(errors[0]), events::kErrorChannel);
}

}  // namespace
}  // namespace quistal::scanner::testing
