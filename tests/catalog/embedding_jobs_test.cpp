// The embedding queue, its priority strategies, the job transitions and the result writers on a
// real catalogue.
#include "catalog/embedding_jobs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::expect_ok;

// Plays the part of an embedding run: it prepares jobs, marks them running, records errors or
// successes, and reads the tables back with SQL. The functions under test are given the
// catalogue's path, while the fixture arranges and inspects rows through its own connection db_.
// Profile, version and modality, together with the asset id, identify a job, so the calls of one
// run must pass the same values; these constants supply them. Preparing queues work without
// counting an attempt, marking a job running counts one, and recording an error or a success
// closes it.
constexpr const char* kProfile = "siglip2_base";
constexpr const char* kProvider = "local_onnx";  // the profile's provider type
constexpr const char* kModelName = "google/siglip2-base-patch16-224";
constexpr const char* kVersion = "base-patch16-224";
constexpr const char* kModality = "image";

class EmbeddingJobsTest : public testing::CatalogTest {
 protected:
  // Adds the one library that image() places its files in; it has to exist before any location row
  // names it.
  void SetUp() override {
    CatalogTest::SetUp();
    add_library("lib", "lib", "/lib");
  }

  // A listed image at "/lib/" + name.
  void image(const std::string& id, const std::string& name,
             const std::string& last_seen_at = "2024-01-01 00:00:00",
             std::optional<std::int64_t> file_size = std::nullopt) {
    // The sighting time decides the place in the default order, newest first. Without a file_size
    // the column stays null, which the "Small files first" case relies on.
    add_asset(id, name, "jpg", last_seen_at);
    add_location(id, "lib", "/lib/" + name);
    if (file_size) exec("UPDATE assets SET file_size = ?2 WHERE id = ?1", {id, *file_size});
  }

  // Throws when preparation fails, so tests that expect an error call prepare_embedding_jobs
  // directly.
  std::vector<EmbeddingCandidate> prepare(std::string_view strategy = "Recent projects first",
                                          std::optional<std::uint64_t> limit = std::nullopt,
                                          std::uint64_t max_attempts = kEmbeddingAttemptLimit) {
    return expect_ok(prepare_embedding_jobs(sqlite_path(), kProfile, kVersion, kModality,
                                            strategy, limit, max_attempts));
  }

  // Keeps the order of the candidates, since most callers check the order as well as the members.
  static std::vector<std::string> ids(const std::vector<EmbeddingCandidate>& candidates) {
    std::vector<std::string> result;
    for (const auto& candidate : candidates) result.push_back(candidate.asset_id);
    return result;
  }

  // Appending '' turns a number into text, so a priority of 3 reads "3.0". One null column makes
  // the whole concatenation null, which then reads "<no job>" just like an absent row; callers
  // therefore wrap nullable columns in COALESCE.
  std::string job(const std::string& asset_id, const std::string& columns) {
    return text_of("SELECT (" + columns + ") || '' FROM index_jobs WHERE id = ?1",
                   {embedding_job_id(asset_id, kProfile, kVersion, kModality)})
        .value_or("<no job>");
  }

  // One image failing in one run, as the embedding run records it.
  void fail_once(const std::string& asset_id, const std::string& error) {
    // Marking the job running must come first: it creates the job if need be and counts the
    // attempt. The job error at the end only updates an existing job, so without this step nothing
    // would be recorded on the queue.
    expect_ok(mark_embedding_job_running(sqlite_path(), asset_id, kProfile, kVersion, kModality));
    expect_ok(mark_embedding_error(sqlite_path(), asset_id, kProvider, kProfile, kModelName,
                                   kVersion, kModality, error));
    expect_ok(
        mark_embedding_job_error(sqlite_path(), asset_id, kProfile, kVersion, kModality, error));
  }

  // The vector id is built from the same profile that goes into the row, so passing another
  // profile gives a consistent update for that profile.
  EmbeddingReadyUpdate ready(const std::string& asset_id, const std::string& profile = kProfile) {
    return EmbeddingReadyUpdate{
        .asset_id = asset_id,
        .vector_store_id = vector_store_id(asset_id, profile, kVersion, kModality),
        .provider_id = kProvider,
        .model_profile_id = profile,
        .model_name = kModelName,
        .model_version = kVersion,
        .modality = kModality,
        .runtime_provider = "cpu",
        .embedding_dim = 768,
    };
  }
};

// ---- Candidates and the queue ----

TEST_F(EmbeddingJobsTest, CandidatesAreListedImagesWithoutAReadyEmbeddingOfThisProfile) {
  // The first four are expected back, newest first. The images that must be left out carry the
  // latest date, 2024-01-06, so any of them let through by mistake would head the list.
  image("fresh", "fresh.jpg", "2024-01-05 00:00:00");
  image("failed", "failed.jpg", "2024-01-04 00:00:00");
  image("other_profile", "other_profile.jpg", "2024-01-03 00:00:00");
  image("other_version", "other_version.jpg", "2024-01-02 00:00:00");
  image("done", "done.jpg", "2024-01-06 00:00:00");
  image("gone", "gone.jpg", "2024-01-06 00:00:00");
  // The location stays current, so the asset's status alone has to exclude this image.
  exec("UPDATE assets SET status = 'missing' WHERE id = 'gone'");
  add_asset("elsewhere", "elsewhere.jpg", "jpg", "2024-01-06 00:00:00");
  // The reverse case: the asset is in order, but its only location is no longer current.
  add_location("elsewhere", "lib", "/lib/elsewhere.jpg", /*current=*/false);

  expect_ok(mark_embedding_successes(sqlite_path(), {ready("done")}));
  fail_once("failed", "decode failed");
  expect_ok(mark_embedding_successes(sqlite_path(), {ready("other_profile", "nomic_v15")}));
  auto old_version = ready("other_version");
  // Only the version column differs; the vector id made by ready() still contains kVersion. The
  // image is nevertheless pending, because a ready row of another version does not count.
  old_version.model_version = "old";
  expect_ok(mark_embedding_successes(sqlite_path(), {old_version}));

  const auto candidates =
      expect_ok(load_embedding_candidates(sqlite_path(), kProfile, kVersion, kModality, {}));
  EXPECT_THAT(ids(candidates), ElementsAre("fresh", "failed", "other_profile", "other_version"));
  EXPECT_EQ(candidates[0], (EmbeddingCandidate{"fresh", "/lib/fresh.jpg", "fresh.jpg"}));
}

TEST_F(EmbeddingJobsTest, WorkListLimitsAreHeldToOneThroughFiveThousand) {
  // 5001 images in one statement.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5001) "
       "INSERT INTO assets (id, file_name, first_seen_at, last_seen_at, status) "
       "SELECT 'asset-' || i, 'f' || i || '.jpg', '2024-01-01', '2024-01-01', 'discovered' "
       "FROM n");
  // Gives each of the 5001 images one current location, one image more than the upper bound, so a
  // limit that failed to hold would show as 5001.
  exec("INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, "
       "last_seen_at) SELECT 'loc-' || id, id, 'lib', '/lib/' || file_name, 1, '2024', '2024' "
       "FROM assets");

  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t expected;
  };
  // Zero is raised to 1, no limit means 5000, and larger values are cut to 5000. The largest
  // unsigned value matters because SQLite takes a negative LIMIT as none: wrapped to -1 it would
  // return all 5001 rows.
  for (const Case& c : {Case{0, 1}, Case{7, 7}, Case{std::nullopt, 5000}, Case{1'000'000, 5000},
                        Case{std::numeric_limits<std::uint64_t>::max(), 5000}}) {
    EXPECT_EQ(expect_ok(load_embedding_candidates(sqlite_path(), kProfile, kVersion, kModality,
                                                  c.limit))
                  .size(),
              c.expected)
        << "limit " << c.limit.value_or(0);
  }
  EXPECT_EQ(prepare("Recent projects first", 1'000'000).size(), 5000U);
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs"), 5000);
  // The first image gets the number of images offered as its priority and each later one gets one
  // less, so 5000 jobs run from 5000.0 down to 1.0.
  EXPECT_EQ(text_of("SELECT MAX(priority) || '' FROM index_jobs"), "5000.0");
}

TEST_F(EmbeddingJobsTest, PreparingQueuesNewJobsWithDescendingPriorities) {
  image("a", "a.jpg", "2024-01-03 00:00:00");
  image("b", "b.jpg", "2024-01-02 00:00:00");
  image("c", "c.jpg", "2024-01-01 00:00:00");

  EXPECT_THAT(prepare(), ElementsAre(EmbeddingCandidate{"a", "/lib/a.jpg", "a.jpg"},
                                     EmbeddingCandidate{"b", "/lib/b.jpg", "b.jpg"},
                                     EmbeddingCandidate{"c", "/lib/c.jpg", "c.jpg"}));
  // Attempts stay at 0 and started_at stays null, because being queued is not yet a try.
  EXPECT_EQ(job("a", "priority || '|' || status || '|' || attempts || '|' || job_type || '|' || "
                     "asset_id || '|' || model_profile_id || '|' || COALESCE(error, 'null') || "
                     "'|' || COALESCE(started_at, 'null') || '|' || COALESCE(finished_at, 'null')"),
            "3.0|queued|0|embedding_image|a|siglip2_base|null|null|null");
  EXPECT_EQ(job("b", "priority"), "2.0");
  EXPECT_EQ(job("c", "priority"), "1.0");
}

// The queue joins each image to its job by an id rebuilt in SQL; it must be the very text that
// the job writers make, or attempts would never be seen and the limit never reached.
TEST_F(EmbeddingJobsTest, JobIdRebuiltInTheQueueIsTheOneTheWritersUse) {
  const std::string version = "v:2 ü";  // separators and non-ASCII are taken as they are
  image("img", "img.jpg");
  // Attempts stand at 0, 1 and 2 when the three runs prepare, each below the maximum of 3, so the
  // image is offered every time. If the id rebuilt in SQL differed, the queue would find no job
  // and keep offering the image after the third failure.
  for (int run = 1; run <= 3; ++run) {
    auto offered = expect_ok(prepare_embedding_jobs(sqlite_path(), kProfile, version, kModality,
                                                    "Recent projects first", {}, 3));
    ASSERT_THAT(ids(offered), ElementsAre("img")) << "run " << run;
    expect_ok(mark_embedding_job_running(sqlite_path(), "img", kProfile, version, kModality));
    expect_ok(mark_embedding_job_error(sqlite_path(), "img", kProfile, version, kModality, "e"));
  }
  // The query would read just one row even if there were more; the count of 3 shows that all three
  // runs hit the same job.
  EXPECT_EQ(text_of("SELECT id || '|' || attempts FROM index_jobs"),
            embedding_job_id("img", kProfile, version, kModality) + "|3");
  EXPECT_EQ(text_of("SELECT 'embedding:' || ?1 || ':' || ?2 || ':' || ?3 || ':' || ?4",
                    {"img", kProfile, version, kModality}),
            embedding_job_id("img", kProfile, version, kModality));
  // Now 3 attempts are no longer below the maximum of 3, so the queue is empty.
  EXPECT_THAT(prepare_embedding_jobs(sqlite_path(), kProfile, version, kModality,
                                     "Recent projects first", {}, 3)
                  .value(),
              IsEmpty());
}

TEST_F(EmbeddingJobsTest, JobsThatUsedTheirAttemptsOrWereIgnoredAreNotOffered) {
  image("exhausted", "exhausted.jpg", "2024-01-05 00:00:00");
  image("two_failures", "two.jpg", "2024-01-04 00:00:00");
  image("ignored", "ignored.jpg", "2024-01-03 00:00:00");
  image("completed", "completed.jpg", "2024-01-02 00:00:00");
  image("strange", "strange.jpg", "2024-01-01 00:00:00");
  // Three failures reach the default attempt limit, while the two of the next image stay one below
  // it.
  for (int i = 0; i < 3; ++i) fail_once("exhausted", "bad file");
  for (int i = 0; i < 2; ++i) fail_once("two_failures", "bad file");
  // Creates the jobs of the three images that never ran, so that the updates below have rows to
  // change.
  prepare();
  // With attempts at 0 the limit cannot be what holds this job back; its status has to do so.
  exec("UPDATE index_jobs SET status = 'ignored', attempts = 0 WHERE asset_id = 'ignored'");
  // A completed job whose embedding row went missing is offered again.
  exec("UPDATE index_jobs SET status = 'completed' WHERE asset_id = 'completed'");
  // A status the queue does not know also keeps the image out, and preparing must not overwrite
  // it.
  exec("UPDATE index_jobs SET status = 'unheard_of' WHERE asset_id = 'strange'");

  EXPECT_THAT(ids(prepare()), ElementsAre("two_failures", "completed"));
  // A job that is not offered is not requeued either, so its last error stays readable.
  EXPECT_EQ(job("exhausted", "status || '|' || attempts || '|' || error"), "error|3|bad file");
  // Requeuing clears the error but keeps the count of 2; resetting it would let a bad file be
  // tried for ever.
  EXPECT_EQ(job("two_failures", "status || '|' || attempts || '|' || COALESCE(error, 'null')"),
            "queued|2|null");
  EXPECT_EQ(job("ignored", "status"), "ignored");
  EXPECT_EQ(job("strange", "status"), "unheard_of");
  // The plain candidate list ignores jobs: all five still wait for a vector.
  EXPECT_EQ(
      expect_ok(load_embedding_candidates(sqlite_path(), kProfile, kVersion, kModality, {})).size(),
      5U);
}

TEST_F(EmbeddingJobsTest, AMaximumBelowOneOffersOnlyImagesWhoseJobNeverStarted) {
  image("never_started", "never.jpg", "2024-01-02 00:00:00");
  image("started_once", "once.jpg", "2024-01-01 00:00:00");
  prepare();
  fail_once("started_once", "e");

  // A maximum of 0 acts like 1. Taken literally, 0 attempts would not be below 0 and even the
  // image that never started would be held back.
  EXPECT_THAT(ids(prepare("Recent projects first", {}, 0)), ElementsAre("never_started"));
  EXPECT_THAT(ids(prepare("Recent projects first", {}, 1)), ElementsAre("never_started"));
  // The single attempt of the second image is below 2, so it is offered again.
  EXPECT_THAT(ids(prepare("Recent projects first", {}, 2)),
              ElementsAre("never_started", "started_once"));
}

TEST_F(EmbeddingJobsTest, PreparingARunningJobKeepsItRunningWithTheNewPriority) {
  image("running", "running.jpg", "2024-01-01 00:00:00");
  image("newer", "newer.jpg", "2024-01-02 00:00:00");
  expect_ok(mark_embedding_job_running(sqlite_path(), "running", kProfile, kVersion, kModality));
  // Only the running job exists at this point, so the update touches just that row. The marker
  // texts show afterwards which columns were kept and which were written.
  exec("UPDATE index_jobs SET created_at = 'created', started_at = 'started', error = 'old', "
       "finished_at = 'finished', priority = 9");

  EXPECT_THAT(ids(prepare()), ElementsAre("newer", "running"));
  // The image is second of two, so priority 9 becomes 1.0. Status, attempts and both early times
  // stay, while the stale error and finish time are cleared.
  EXPECT_EQ(job("running", "status || '|' || priority || '|' || attempts || '|' || created_at || "
                           "'|' || started_at || '|' || COALESCE(error, 'null') || '|' || "
                           "COALESCE(finished_at, 'null')"),
            "running|1.0|1|created|started|null|null");
}

TEST_F(EmbeddingJobsTest, APreparationFailureChangesNoJob) {
  image("a", "a.jpg", "2024-01-02 00:00:00");
  image("b", "b.jpg", "2024-01-01 00:00:00");
  // Gives a an existing job in error, whose old values reveal any change that was not rolled back.
  fail_once("a", "e");
  // Refuses the new job of b only. Since a is newer it heads the queue, and its job could already
  // have been requeued when b fails.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON index_jobs WHEN NEW.asset_id = 'b' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");

  auto prepared = prepare_embedding_jobs(sqlite_path(), kProfile, kVersion, kModality,
                                         "Recent projects first", {}, 3);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "refused");
  // A partial preparation would show a as queued with priority 2.0 and no error; the untouched row
  // proves that the batch is all or nothing.
  EXPECT_EQ(job("a", "status || '|' || priority || '|' || error"), "error|0.0|e");
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs"), 1);
}

// Offering an image once per location would start its job twice per run and take it past the
// attempt limit within two runs.
TEST_F(EmbeddingJobsTest, AnImageAtTwoLocationsIsQueuedOnceAndSpendsOneAttemptPerRun) {
  image("twice", "twice.jpg");
  add_location("twice", "lib", "/lib/copy/twice.jpg");
  // The plain candidate list has one entry per current location, so the single image appears twice
  // here; only the queue reduces it to one.
  EXPECT_EQ(
      expect_ok(load_embedding_candidates(sqlite_path(), kProfile, kVersion, kModality, {})).size(),
      2U);

  for (int run = 1; run <= 3; ++run) {
    const auto offered = prepare();
    ASSERT_EQ(offered.size(), 1U) << "run " << run;
    EXPECT_EQ(offered[0].asset_id, "twice");
    EXPECT_EQ(offered[0].path, "/lib/copy/twice.jpg");  // one of its current locations
    // Priorities count images, not locations: two locations still give 1.0, not 2.0.
    EXPECT_EQ(job("twice", "priority"), "1.0");
    fail_once("twice", "e");
  }
  // Three runs cost exactly three attempts; one start per location would have made it six.
  EXPECT_EQ(job("twice", "attempts"), "3");
  EXPECT_THAT(prepare(), IsEmpty());
}

// ---- Priority strategies ----

TEST_F(EmbeddingJobsTest, EachStrategyOrdersTheQueueItsOwnWay) {
  // The data holds a tie and some gaps on purpose: living and hall share a sighting time, marble
  // and living have no size, and two names are written in mixed or upper case.
  image("kitchen", "kitchen.jpg", "2024-03-01 00:00:00", 300);
  image("marble", "Marble_Slab.jpg", "2024-02-01 00:00:00");
  image("living", "living.jpg", "2024-04-01 00:00:00");
  image("oak", "OAK-floor.jpg", "2024-01-01 00:00:00", 100);
  image("hall", "hall.jpg", "2024-04-01 00:00:00", 50);

  // living precedes hall because its seeded priority of 7 beats the 0 of an image without a job;
  // the others follow by date.
  const std::vector<std::string> recent = {"living", "hall", "kitchen", "marble", "oak"};
  struct Case {
    const char* strategy;
    std::vector<std::string> order;
  };
  // "Balanced" puts hall before living despite that priority. "Small files first" goes 50, 100,
  // 300 and then the images of unknown size. "Materials first" lifts marble and oak whatever their
  // letter case and leaves the rest in the recent order. A strategy has to match as a whole, so
  // text that merely begins with a known name falls back too.
  const std::vector<Case> cases = {
      {"Recent projects first", recent},
      {"Balanced", {"hall", "living", "kitchen", "marble", "oak"}},
      {"Small files first", {"hall", "oak", "kitchen", "living", "marble"}},
      {"Materials first", {"marble", "oak", "living", "hall", "kitchen"}},
      // Names are matched exactly; anything else orders as "Recent projects first".
      {"balanced", recent},
      {"Materials First", recent},
      {"", recent},
      {"Balanced; DROP TABLE assets", recent},
  };
  for (const Case& c : cases) {
    // Equal sightings fall back to the job's priority (0 without a job).
    exec("DELETE FROM index_jobs");
    // Each preparation writes new priorities, which would decide the ties of the next case. Every
    // case therefore starts from this one job with priority 7.
    exec("INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, priority, status, "
         "attempts, created_at, updated_at) VALUES (?1, 'living', 'embedding_image', ?2, 7, "
         "'queued', 0, 'c', 'u')",
         {embedding_job_id("living", kProfile, kVersion, kModality), kProfile});
    EXPECT_EQ(ids(prepare(c.strategy)), c.order) << "strategy \"" << c.strategy << "\"";
  }
}

// ---- Job transitions ----

TEST_F(EmbeddingJobsTest, MarkingRunningCreatesOrRestartsTheJobCountingAnAttempt) {
  image("img", "img.jpg");
  expect_ok(mark_embedding_job_running(sqlite_path(), "img", kProfile, kVersion, kModality));
  // A job created here without being queued first has priority 0.0 and already counts one attempt.
  EXPECT_EQ(job("img", "status || '|' || attempts || '|' || priority || '|' || job_type || '|' || "
                       "(started_at IS NOT NULL) || '|' || COALESCE(finished_at, 'null')"),
            "running|1|0.0|embedding_image|1|null");

  // Makes the job look finished with an error, so that the restart has something to clear.
  exec("UPDATE index_jobs SET status = 'error', error = 'e', started_at = 'first', "
       "finished_at = 'f'");
  expect_ok(mark_embedding_job_running(sqlite_path(), "img", kProfile, kVersion, kModality));
  // The restart adds an attempt and clears error and finish time, but started_at keeps the time of
  // the first start.
  EXPECT_EQ(job("img", "status || '|' || attempts || '|' || started_at || '|' || "
                       "COALESCE(error, 'null') || '|' || COALESCE(finished_at, 'null')"),
            "running|2|first|null|null");
}

TEST_F(EmbeddingJobsTest, AJobErrorIsRecordedOnlyOnAnExistingJob) {
  image("img", "img.jpg");
  // The call succeeds although it changes nothing: a missing job is not an error, and none is
  // created.
  expect_ok(mark_embedding_job_error(sqlite_path(), "img", kProfile, kVersion, kModality, "e"));
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs"), 0);

  expect_ok(mark_embedding_job_running(sqlite_path(), "img", kProfile, kVersion, kModality));
  expect_ok(mark_embedding_job_error(sqlite_path(), "img", kProfile, kVersion, kModality,
                                     "unsupported format"));
  EXPECT_EQ(job("img", "status || '|' || error || '|' || (finished_at IS NOT NULL)"),
            "error|unsupported format|1");
}

TEST_F(EmbeddingJobsTest, AnEmbeddingErrorRowReferencesTheProfilesProviderType) {
  image("img", "img.jpg");
  expect_ok(mark_embedding_error(sqlite_path(), "img", kProvider, kProfile, kModelName, kVersion,
                                 kModality, "decode failed"));
  // The row's id is the text vector_store_id() makes, so a later result for the same image,
  // profile, version and modality meets this row. With no vector to describe, the dimension is 0
  // and the runtime provider null.
  EXPECT_EQ(text_of("SELECT id || '|' || asset_id || '|' || vector_store_id || '|' || "
                    "provider_id || '|' || model_profile_id || '|' || model_name || '|' || "
                    "model_version || '|' || embedding_dim || '|' || modality || '|' || "
                    "COALESCE(runtime_provider, 'null') || '|' || status || '|' || error || '|' "
                    "|| (created_at IS NOT NULL) FROM embeddings"),
            vector_store_id("img", kProfile, kVersion, kModality) + "|img||local_onnx|" +
                kProfile + "|" + kModelName + "|" + kVersion + "|0|image|null|error|decode failed|1");

  // The profile id is no provider: the reference to model_providers refuses it.
  auto refused = mark_embedding_error(sqlite_path(), "img", kProfile, kProfile, kModelName,
                                      "other", kModality, "e");
  // The version "other" gives an id that is not in the table yet, so this call has to insert a row
  // and its provider reference is checked.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "FOREIGN KEY constraint failed");
}

TEST_F(EmbeddingJobsTest, AnErrorOverAReadyRowKeepsItsVectorParticulars) {
  image("img", "img.jpg");
  expect_ok(mark_embedding_successes(sqlite_path(), {ready("img")}));
  // A marker time, so that the check below can tell whether the error writer renews created_at.
  exec("UPDATE embeddings SET created_at = 'old'");
  expect_ok(mark_embedding_error(sqlite_path(), "img", kProvider, kProfile, "another model",
                                 kVersion, kModality, "late failure"));
  // Only status, error and created_at change. The model name passed in is ignored, and dimension,
  // vector id and runtime provider still describe the vector stored earlier.
  EXPECT_EQ(text_of("SELECT status || '|' || error || '|' || vector_store_id || '|' || "
                    "embedding_dim || '|' || model_name || '|' || runtime_provider || '|' || "
                    "(created_at <> 'old') FROM embeddings"),
            "error|late failure|" + vector_store_id("img", kProfile, kVersion, kModality) +
                "|768|" + kModelName + "|cpu|1");
}

// ---- Batch of successes ----

TEST_F(EmbeddingJobsTest, SuccessesStoreReadyRowsAndCompleteTheirJobs) {
  image("a", "a.jpg");
  image("b", "b.jpg");
  prepare();
  expect_ok(mark_embedding_job_running(sqlite_path(), "a", kProfile, kVersion, kModality));
  // Leaves b with an error row and one attempt; the next call starts its second, so the batch
  // meets one image without a row and one with a failed row.
  fail_once("b", "first try failed");
  expect_ok(mark_embedding_job_running(sqlite_path(), "b", kProfile, kVersion, kModality));
  // Only b has an embedding row so far, so the marker lands there alone.
  exec("UPDATE embeddings SET created_at = 'old'");

  auto b = ready("b");
  // The largest size_t does not fit SQLite's signed integers and a plain cast would store -1; the
  // writer must stop at 9223372036854775807.
  b.embedding_dim = std::numeric_limits<std::size_t>::max();
  b.runtime_provider = "cpu-2";
  expect_ok(mark_embedding_successes(sqlite_path(), {ready("a"), b}));

  EXPECT_EQ(text_of("SELECT vector_store_id || '|' || provider_id || '|' || model_profile_id || "
                    "'|' || model_name || '|' || model_version || '|' || embedding_dim || '|' || "
                    "modality || '|' || runtime_provider || '|' || status || '|' || "
                    "COALESCE(error, 'null') FROM embeddings WHERE asset_id = 'a'"),
            vector_store_id("a", kProfile, kVersion, kModality) + "|local_onnx|" + kProfile +
                "|" + kModelName + "|" + kVersion + "|768|image|cpu|ready|null");
  // The failed row of b turns ready; its dimension is held to the signed 64-bit range.
  EXPECT_EQ(text_of("SELECT status || '|' || COALESCE(error, 'null') || '|' || embedding_dim || "
                    "'|' || runtime_provider || '|' || (created_at <> 'old') "
                    "FROM embeddings WHERE asset_id = 'b'"),
            "ready|null|9223372036854775807|cpu-2|1");
  for (const char* asset : {"a", "b"}) {
    EXPECT_EQ(job(asset, "status || '|' || COALESCE(error, 'null') || '|' || "
                         "(finished_at IS NOT NULL)"),
              "completed|null|1")
        << asset;
  }
  // Completing a job keeps its count: one failed try and one successful try make 2.
  EXPECT_EQ(job("b", "attempts"), "2");
}

TEST_F(EmbeddingJobsTest, SuccessesWhoseJobsNeverRanWriteRowsAndTouchNoJob) {
  image("a", "a.jpg");
  // No job was prepared, so the writer finds nothing to complete; that is no error, and it must
  // not create a job.
  expect_ok(mark_embedding_successes(sqlite_path(), {ready("a")}));
  EXPECT_EQ(text_of("SELECT status FROM embeddings"), "ready");
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs"), 0);
  // The ready row alone takes the image off the queue, whether or not a job ever existed.
  EXPECT_THAT(prepare(), IsEmpty());
}

TEST_F(EmbeddingJobsTest, EveryRowOfABatchIsWrittenBeforeAnyJobCompletes) {
  image("a", "a.jpg");
  image("b", "b.jpg");
  prepare();
  // A job may complete only once both rows of the batch are in place.
  exec("CREATE TRIGGER rows_first BEFORE UPDATE OF status ON index_jobs "
       "WHEN NEW.status = 'completed' AND (SELECT COUNT(*) FROM embeddings "
       "WHERE status = 'ready') < 2 BEGIN SELECT RAISE(ABORT, 'job before row'); END");
  // Writing row and job image by image would complete the first job with one ready row in place,
  // and the trigger would abort the batch.
  expect_ok(mark_embedding_successes(sqlite_path(), {ready("a"), ready("b")}));
  // Both jobs were only queued, never marked running, so a success completes a job from that state
  // as well.
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM index_jobs WHERE status = 'completed'"), 2);
}

// Images that stopped being listed while the run embedded them get no ready row and keep their
// job as it was; the writer names them so that their vectors can be taken back.
TEST_F(EmbeddingJobsTest, SuccessesOfImagesNoLongerListedAreLeftOutAndAnswered) {
  add_library("gone", "gone", "/gone");
  // Each case breaks exactly one condition for being listed: the library's status, the asset's
  // status in two ways, or the current location.
  const struct {
    const char* asset;
    std::string unlist;
  } cases[] = {
      {"library_removed", "UPDATE libraries SET status = 'removed' WHERE id = 'gone'"},
      {"asset_removed", "UPDATE assets SET status = 'removed' WHERE id = 'asset_removed'"},
      {"file_missing", "UPDATE assets SET status = 'missing' WHERE id = 'file_missing'"},
      {"location_retired", "UPDATE asset_locations SET is_current = 0 WHERE asset_id = 'location_retired'"},
  };
  image("kept", "kept.jpg");
  std::vector<EmbeddingReadyUpdate> batch{ready("kept")};
  std::vector<std::string> unlisted;
  for (const auto& c : cases) {
    add_asset(c.asset, std::string(c.asset) + ".jpg");
    // Only library_removed lives in the library "gone", so removing that library cannot unlist the
    // other images and blur the cases.
    add_location(c.asset, c.asset == std::string("library_removed") ? "gone" : "lib",
                 "/x/" + std::string(c.asset) + ".jpg");
    batch.push_back(ready(c.asset));
    unlisted.emplace_back(c.asset);
  }
  // All five images are still listed here, so each gets a job before anything is taken away.
  prepare();
  for (const EmbeddingReadyUpdate& update : batch) {
    expect_ok(mark_embedding_job_running(sqlite_path(), update.asset_id, kProfile, kVersion, kModality));
  }
  // The change falls between the start of the jobs and the writing of the results, as when a user
  // removes a library during a run.
  for (const auto& c : cases) exec(c.unlist);

  // The answer names the left-out images in the order of the batch, and the call as a whole still
  // succeeds.
  EXPECT_EQ(expect_ok(mark_embedding_successes(sqlite_path(), batch)), unlisted);
  EXPECT_EQ(text_of("SELECT group_concat(asset_id) FROM embeddings WHERE status = 'ready'"), "kept");
  EXPECT_EQ(job("kept", "status"), "completed");
  for (const auto& c : cases) EXPECT_EQ(job(c.asset, "status"), "running") << c.asset;
  // An id without an asset is simply absent from the answer, like an unlisted one; it causes no
  // error.
  EXPECT_EQ(expect_ok(listed_asset_ids(sqlite_path(), {"kept", "library_removed", "no_such_asset"})),
            std::set<std::string>{"kept"});
}

TEST_F(EmbeddingJobsTest, AFailingBatchOfSuccessesLeavesNothingBehind) {
  image("a", "a.jpg");
  image("b", "b.jpg");
  prepare();
  // No such profile exists in the catalogue, so the row of b breaks a foreign key.
  auto unknown = ready("b", "no_such_profile");
  // The valid update stands first, so its row can already be written when the second fails; only a
  // transaction around the batch removes it again.
  auto written = mark_embedding_successes(sqlite_path(), {ready("a"), unknown});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM embeddings"), 0);
  // The job of a must not be completed either, or the image would have a finished job and no
  // vector.
  EXPECT_EQ(job("a", "status"), "queued");
}

// ---- Recovery ----

TEST_F(EmbeddingJobsTest, InterruptedEmbeddingJobsAreRequeuedKeepingTheirAttempts) {
  struct Row {
    const char* asset;
    const char* status;
    const char* expected;
  };
  // Running, paused and cancelling jobs are the interrupted ones: they return to queued with both
  // times cleared. Finished and ignored jobs keep their times "s" and "f". The count of 2 survives
  // everywhere, so an interruption does not win an image extra tries.
  const std::vector<Row> rows = {{"running", "running", "queued|2|null|null"},
                                 {"paused", "paused", "queued|2|null|null"},
                                 {"cancelling", "cancelling", "queued|2|null|null"},
                                 {"done", "completed", "completed|2|s|f"},
                                 {"failed", "error", "error|2|s|f"},
                                 {"ignored", "ignored", "ignored|2|s|f"}};
  for (const Row& row : rows) {
    image(row.asset, std::string(row.asset) + ".jpg");
    exec("INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, status, attempts, "
         "created_at, updated_at, started_at, finished_at) "
         "VALUES (?1, ?2, 'embedding_image', ?3, ?4, 2, 'c', 'u', 's', 'f')",
         {embedding_job_id(row.asset, kProfile, kVersion, kModality), row.asset, kProfile,
          row.status});
  }
  // A running job of another type, which this recovery must neither change nor count.
  exec("INSERT INTO index_jobs (id, job_type, status, created_at, updated_at) "
       "VALUES ('scan-lib', 'scan_library', 'running', 'c', 'u')");

  // The answer is the number of requeued jobs: three of the six embedding jobs, without the scan
  // job.
  EXPECT_EQ(expect_ok(recover_interrupted_embedding_jobs(sqlite_path())), 3U);
  for (const Row& row : rows) {
    EXPECT_EQ(job(row.asset, "status || '|' || attempts || '|' || COALESCE(started_at, 'null') || "
                             "'|' || COALESCE(finished_at, 'null')"),
              row.expected)
        << row.asset;
  }
  EXPECT_EQ(text_of("SELECT status FROM index_jobs WHERE id = 'scan-lib'"), "running");
  // Requeuing also renews updated_at, which started as the marker "u".
  EXPECT_NE(job("running", "updated_at"), "u");
}

}  // namespace
}  // namespace quistal::db
