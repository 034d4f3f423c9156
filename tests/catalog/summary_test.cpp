// The indexing summary on a real catalogue, alone and as the embedding bookkeeping and the
// error-list commands move images between its counters.
#include "catalog/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/embedding_jobs.h"
#include "catalog/error_list.h"
#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::expect_ok;

models::IndexingSummary counts(std::uint64_t discovered, std::uint64_t thumbnails,
                               std::uint64_t indexed, std::uint64_t pending, std::uint64_t errors,
                               std::string strategy = "Recent projects first") {
  return models::IndexingSummary{.discovered = discovered,
                                 .thumbnails = thumbnails,
                                 .indexed = indexed,
                                 .pending = pending,
                                 .errors = errors,
                                 .priorityStrategy = std::move(strategy),
                                 .isPaused = false};
}

class SummaryTest : public testing::CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    add_library("lib", "lib", "/lib");
  }

  void image(const std::string& id, const std::string& library = "lib") {
    add_asset(id, id + ".jpg");
    add_location(id, library, "/" + library + "/" + id + ".jpg");
  }

  // An embedding job of the asset with the given status and attempts.
  void job(const std::string& asset_id, const std::string& status, int attempts) {
    exec("INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, status, attempts, "
         "created_at, updated_at) VALUES (?1, ?2, 'embedding_image', 'siglip2_base', ?3, ?4, "
         "datetime('now'), datetime('now'))",
         {embedding_job_id(asset_id, "siglip2_base", "v", "image"), asset_id, status, attempts});
  }

  void failed_scan_job(const std::string& library_id) {
    exec("INSERT INTO index_jobs (id, job_type, status, created_at, updated_at) "
         "VALUES (?1, 'scan_library', 'error', 'c', 'u')",
         {scan_job_id(library_id)});
  }

  void error_item(const std::string& id, const std::string& status) {
    exec("INSERT INTO error_items (id, library_id, stage, error_kind, message, status, attempts, "
         "created_at, updated_at) VALUES (?1, 'lib', 'scan', 'read_error', 'm', ?2, 1, 'c', 'u')",
         {id, status});
  }

  models::IndexingSummary summary(std::string_view strategy = "Recent projects first") {
    return expect_ok(load_indexing_summary(sqlite_path(), strategy));
  }
};

TEST_F(SummaryTest, AnEmptyCatalogueCountsNothingAndCarriesTheStrategy) {
  EXPECT_EQ(summary("Balanced"), counts(0, 0, 0, 0, 0, "Balanced"));
}

TEST_F(SummaryTest, CountsEveryKindOfImageAndProblem) {
  image("searchable");  // two current locations, a preview and a vector of another profile
  add_location("searchable", "lib", "/lib/copy/searchable.jpg");
  add_thumbnail("searchable", "/t/searchable.jpg");
  add_embedding("searchable", "nomic_v15");
  image("failed");  // failed preview, job failed three times
  add_thumbnail("failed", "", "error");
  job("failed", "error", 3);
  image("dismissed");  // job ignored after one attempt
  job("dismissed", "ignored", 1);
  image("stuck");  // used its attempts without ending in error
  job("stuck", "queued", 3);
  image("recovered");  // a later profile made it searchable
  job("recovered", "error", 3);
  add_embedding("recovered", "siglip2_base");
  image("waiting");
  job("waiting", "error", 2);
  image("no_job");
  failed_scan_job("lib");
  error_item("open", "open");
  error_item("done", "resolved");
  // None of these count.
  add_asset("gone", "gone.jpg");
  add_location("gone", "lib", "/lib/gone.jpg", /*current=*/false);
  add_thumbnail("gone", "", "error");
  job("gone", "error", 3);
  add_library("paused", "paused", "/paused", "paused");
  image("elsewhere", "paused");
  add_thumbnail("elsewhere", "/t/elsewhere.jpg");
  add_embedding("elsewhere", "siglip2_base");

  // discovered 7; previews 1; searchable 2; given up 3 (failed, dismissed, stuck), of which
  // problems 2; pending 7 - 2 - 3 = 2 (waiting, no_job); errors 2 jobs + 1 scan job + 1
  // preview + 1 open item.
  EXPECT_EQ(summary(), counts(7, 1, 2, 2, 5));

  // A paused library takes its images out of every image counter; its failed scan job and its
  // open error items still count.
  exec("UPDATE libraries SET status = 'paused' WHERE id = 'lib'");
  EXPECT_EQ(summary(), counts(0, 0, 0, 0, 2));
}

// A removed library keeps its scan job row but leaves the folder list and has its error items
// resolved; its failed job would otherwise hold the error count above 0 with nothing to show.
TEST_F(SummaryTest, AFailedScanJobCountsUnlessItsLibraryWasRemoved) {
  struct Case {
    const char* library_status;
    std::uint64_t errors;
  };
  for (const Case& c : {Case{"active", 1}, Case{"paused", 1}, Case{"missing", 1},
                        Case{"removed", 0}}) {
    exec("UPDATE libraries SET status = ?1 WHERE id = 'lib'", {c.library_status});
    exec("DELETE FROM index_jobs");
    failed_scan_job("lib");
    EXPECT_EQ(summary().errors, c.errors) << c.library_status;
  }
  // A failed job without an asset that is no library's scan job still counts.
  exec("INSERT INTO index_jobs (id, job_type, status, created_at, updated_at) "
       "VALUES ('other', 'other_kind', 'error', 'c', 'u')");
  EXPECT_EQ(summary().errors, 1U);
}

TEST_F(SummaryTest, OnlyTheOpenItemCountIsForgivenWhenItFails) {
  image("img");
  failed_scan_job("lib");
  error_item("open", "open");
  EXPECT_EQ(summary(), counts(1, 0, 0, 1, 2));

  exec("DROP TABLE error_items");
  EXPECT_EQ(summary(), counts(1, 0, 0, 1, 1));

  exec("DROP TABLE thumbnails");
  auto failed = load_indexing_summary(sqlite_path(), "Recent projects first");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "no such table: thumbnails");
}

TEST_F(SummaryTest, CountQueryReadsOneNonNegativeCount) {
  EXPECT_EQ(expect_ok(count_query(db(), "SELECT 12")), 12U);
  EXPECT_EQ(expect_ok(count_query(db(), "SELECT -4")), 0U);
  EXPECT_FALSE(count_query(db(), "SELECT 1 WHERE 0").has_value());
  auto broken = count_query(db(), "SELECT nothing_here");
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), "no such column: nothing_here");
}

TEST_F(SummaryTest, RunStateHoldsTheFolderListAndTheSummary) {
  image("img");
  const auto state = expect_ok(load_indexing_run_state(sqlite_path(), "Small files first"));
  ASSERT_EQ(state.sourceFolders.size(), 1U);
  EXPECT_EQ(state.sourceFolders[0].id, "lib");
  EXPECT_EQ(state.sourceFolders[0].discovered, 1U);
  EXPECT_EQ(state.indexingSummary, counts(1, 0, 0, 1, 0, "Small files first"));
}

// ---- As the embedding run and the error-list commands see it ----

class EmbeddingAttemptsTest : public SummaryTest {
 protected:
  static constexpr const char* kVersion = "base-patch16-224";

  std::vector<EmbeddingCandidate> prepare() {
    return expect_ok(prepare_embedding_jobs(sqlite_path(), "siglip2_base", kVersion, "image",
                                            "Recent projects first", std::nullopt,
                                            kEmbeddingAttemptLimit));
  }

  // One embedding run over the prepared images, every one of which fails.
  void failing_run() {
    for (const EmbeddingCandidate& candidate : prepare()) {
      expect_ok(mark_embedding_job_running(sqlite_path(), candidate.asset_id, "siglip2_base",
                                           kVersion, "image"));
      expect_ok(mark_embedding_error(sqlite_path(), candidate.asset_id, "local_onnx",
                                     "siglip2_base", "google/siglip2-base-patch16-224", kVersion,
                                     "image", "unsupported image format"));
      expect_ok(mark_embedding_job_error(sqlite_path(), candidate.asset_id, "siglip2_base",
                                         kVersion, "image", "unsupported image format"));
    }
  }

  std::vector<models::ErrorItem> errors() {
    return expect_ok(load_error_items(sqlite_path(), std::nullopt));
  }
};

TEST_F(EmbeddingAttemptsTest, ThreeFailedAttemptsMoveAnImageFromPendingToErrors) {
  image("bad");
  image("good");
  expect_ok(mark_embedding_successes(
      sqlite_path(), {{.asset_id = "good",
                       .vector_store_id = vector_store_id("good", "siglip2_base", kVersion, "image"),
                       .provider_id = "local_onnx",
                       .model_profile_id = "siglip2_base",
                       .model_name = "google/siglip2-base-patch16-224",
                       .model_version = kVersion,
                       .modality = "image",
                       .runtime_provider = "cpu",
                       .embedding_dim = 768}}));

  for (int run = 1; run <= 2; ++run) {
    failing_run();
    EXPECT_EQ(summary(), counts(2, 0, 1, 1, 0)) << "after run " << run;
    EXPECT_THAT(errors(), IsEmpty());
  }
  failing_run();
  EXPECT_EQ(summary(), counts(2, 0, 1, 0, 1));
  const std::string job_id = embedding_job_id("bad", "siglip2_base", kVersion, "image");
  const auto listed = errors();
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].id, "job:" + job_id);
  EXPECT_EQ(listed[0].errorKind, "embedding_error");
  EXPECT_EQ(listed[0].message, "unsupported image format");
  EXPECT_EQ(listed[0].attempts, 3U);

  // No fourth attempt, though the image still lacks its vector.
  EXPECT_THAT(prepare(), IsEmpty());
  EXPECT_EQ(expect_ok(load_embedding_candidates(sqlite_path(), "siglip2_base", kVersion, "image",
                                                std::nullopt))
                .size(),
            1U);
}

TEST_F(EmbeddingAttemptsTest, IgnoringTheJobClearsBothPendingAndErrors) {
  image("bad");
  for (int run = 1; run <= 3; ++run) failing_run();
  ASSERT_EQ(summary(), counts(1, 0, 0, 0, 1));

  // What dismissing the "job:" entry in the error list does.
  exec("UPDATE index_jobs SET status = 'ignored', updated_at = datetime('now') WHERE id = ?1",
       {embedding_job_id("bad", "siglip2_base", kVersion, "image")});
  EXPECT_EQ(summary(), counts(1, 0, 0, 0, 0));
  EXPECT_THAT(errors(), IsEmpty());

  // Never offered again, whatever its attempts.
  exec("UPDATE index_jobs SET attempts = 0");
  EXPECT_THAT(prepare(), IsEmpty());
  EXPECT_EQ(summary(), counts(1, 0, 0, 0, 0));
}

TEST_F(EmbeddingAttemptsTest, AnImageAtTwoLocationsGetsThreeRunsBeforeItCountsAsAnError) {
  image("bad");
  add_location("bad", "lib", "/lib/copy/bad.jpg");
  failing_run();
  failing_run();
  EXPECT_EQ(summary(), counts(1, 0, 0, 1, 0));
  failing_run();
  EXPECT_EQ(summary(), counts(1, 0, 0, 0, 1));
  // Listed once per location, under one id.
  const auto listed = errors();
  ASSERT_EQ(listed.size(), 2U);
  EXPECT_EQ(listed[0].id, listed[1].id);
}

}  // namespace
}  // namespace quistal::db
