/*
 * Keeps the catalogue's record of which images still need an embedding and how far each attempt
 * got. Work is chosen by reading listed assets that have no ready embedding, queued as job rows,
 * marked running, and then ended either as an error or as a completed job with a ready embedding
 * row. Two tables carry this: `embeddings` decides whether an asset still needs work, while
 * `index_jobs` holds status, priority and the attempt count. Rows are found again through ids
 * built from asset, profile, version and modality, so repeating a step updates the same row. Every
 * call opens its own connection.
 */
#include "catalog/embedding_jobs.h"

#include <algorithm>

#include "catalog/asset_rows.h"
#include "catalog/ids.h"
#include "catalog/sqlite.h"
#include "catalog/work_lists.h"

namespace quistal::db {
namespace {

// The queue orders of the priority strategies. The job's priority (0 without a job) breaks the
// remaining ties so that a preparation keeps the order of the previous one among equals.
constexpr std::string_view kRecentProjectsFirstOrder =
    "a.last_seen_at DESC, COALESCE(j.priority, 0) DESC";
// Size matters only among assets with the same `last_seen_at`, which a scan stamps in whole
// seconds, so files seen in the same second go smallest first.
constexpr std::string_view kBalancedOrder =
    "a.last_seen_at DESC, CASE WHEN a.file_size IS NULL THEN 1 ELSE 0 END, a.file_size ASC, "
    "COALESCE(j.priority, 0) DESC";
// SQLite sorts NULL before every number in ascending order, so the CASE moves unknown sizes to the
// end: sizes 5, NULL and 2 come out as 2, 5, NULL.
constexpr std::string_view kSmallFilesFirstOrder =
    "CASE WHEN a.file_size IS NULL THEN 1 ELSE 0 END, a.file_size ASC, a.last_seen_at DESC, "
    "COALESCE(j.priority, 0) DESC";
// lower() folds ASCII letters only, which is all the words below need.
constexpr std::string_view kMaterialsFirstOrder =
    "CASE WHEN lower(a.file_name) LIKE '%material%' OR lower(a.file_name) LIKE '%texture%' "
    "OR lower(a.file_name) LIKE '%marble%' OR lower(a.file_name) LIKE '%stone%' "
    "OR lower(a.file_name) LIKE '%travertine%' OR lower(a.file_name) LIKE '%terrazzo%' "
    "OR lower(a.file_name) LIKE '%wood%' OR lower(a.file_name) LIKE '%oak%' "
    "OR lower(a.file_name) LIKE '%fabric%' OR lower(a.file_name) LIKE '%leather%' "
    "OR lower(a.file_name) LIKE '%concrete%' OR lower(a.file_name) LIKE '%metal%' "
    "THEN 0 ELSE 1 END, a.last_seen_at DESC, COALESCE(j.priority, 0) DESC";

// Keeps listed assets `a` without a ready embedding for profile ?1, version ?2 and modality ?3.
constexpr std::string_view kWithoutReadyEmbedding =
    " AND NOT EXISTS (SELECT 1 FROM embeddings e WHERE e.asset_id = a.id "
    "AND e.model_profile_id = ?1 AND e.model_version = ?2 AND e.modality = ?3 "
    "AND e.status = 'ready')";

// A row when the asset whose id is bound to `asset_parameter` is listed.
std::string listed_asset_sql(std::string_view asset_parameter) {
  // The condition can simply be appended because `kListedJoins` ends inside an open WHERE clause.
  // An asset with several current locations would match several times, hence LIMIT 1.
  return "SELECT 1 FROM assets a" + std::string(asset_rows::kListedJoins) + " AND a.id = " +
         std::string(asset_parameter) + " LIMIT 1";
}

// Expects asset id, path and file name in columns 0 to 2, which both candidate queries have to
// keep in that order.
std::expected<EmbeddingCandidate, std::string> read_candidate(const Statement& row) {
  ColumnReader column(row);
  EmbeddingCandidate candidate{
      .asset_id = column.text(0), .path = column.text(1), .file_name = column.text(2)};
  return column.finish(std::move(candidate));
}

// The job queue: listed assets without a ready embedding, each with its job `j` when it has one
// (the job id is rebuilt here exactly as `embedding_job_id` writes it), keeping those that may
// still be tried, one row per asset.
std::string embedding_queue_sql(std::string_view order) {
  // The job is matched in the ON clause of a left join, so an asset that never had a job stays in
  // the result with NULL job columns. MIN(al.path) picks one path per asset: an image at /a/x.jpg
  // and /b/x.jpg is offered once, as /a/x.jpg.
  std::string sql =
      "SELECT a.id, MIN(al.path), a.file_name FROM assets a "
      "LEFT JOIN index_jobs j ON j.id = 'embedding:' || a.id || ':' || ?1 || ':' || ?2 || ':' "
      "|| ?3 AND j.job_type = ?4";
  // The order of the pieces matters: this one brings the remaining joins and opens the WHERE
  // clause, and the conditions after it begin with AND. `kWithoutReadyEmbedding` fixes ?1 to ?3,
  // the same profile, version and modality that the job id above uses.
  sql += asset_rows::kListedJoins;
  sql += kWithoutReadyEmbedding;
  // 'completed' is accepted because an asset that gets this far has no ready embedding, whatever
  // its job says. The attempt limit is exclusive: with ?5 = 3, jobs with 0, 1 or 2 attempts are
  // offered and one with 3 is not. A missing job counts as 0 attempts.
  sql +=
      " AND (j.id IS NULL OR j.status IN ('queued', 'running', 'paused', 'cancelling', 'error', "
      "'cancelled', 'completed')) "
      "AND COALESCE(j.attempts, 0) < ?5 "
      // An asset at several current locations is one image with one job: offering it once per
      // location would start its job several times per run and overrun the attempt limit.
      "GROUP BY a.id ORDER BY ";
  sql += order;
  sql += " LIMIT ?6";
  return sql;
}

}  // namespace

// An unknown strategy falls back to recent projects first. The answer is one of the constants
// above, so the caller's text never becomes part of the SQL.
std::string_view embedding_queue_order(std::string_view priority_strategy) {
  if (priority_strategy == "Balanced") return kBalancedOrder;
  if (priority_strategy == "Small files first") return kSmallFilesFirstOrder;
  if (priority_strategy == "Materials first") return kMaterialsFirstOrder;
  return kRecentProjectsFirstOrder;
}

// Lists what lacks a ready embedding without looking at jobs: attempt limits and priority
// strategies play no part, and nothing is written.
std::expected<std::vector<EmbeddingCandidate>, std::string> load_embedding_candidates(
    const std::string& sqlite_path, std::string_view profile_id, std::string_view model_version,
    std::string_view modality, std::optional<std::uint64_t> limit) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // DISTINCT works on the whole row, path included, so an asset at two current locations gives two
  // rows here, unlike in the job queue. `last_seen_at` is there for the sort; `read_candidate`
  // does not read it.
  std::string sql = "SELECT DISTINCT a.id, al.path, a.file_name, a.last_seen_at";
  sql += asset_rows::listed_from();
  sql += kWithoutReadyEmbedding;
  sql += " ORDER BY a.last_seen_at DESC LIMIT ?4";
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // The values are bound in the order of the parameter numbers. SQLite integers are signed 64-bit
  // and a negative LIMIT means no limit, so a huge unsigned limit must not wrap around; hence the
  // saturating conversion.
  if (auto bound = statement->bind_all({profile_id, model_version, modality,
                                        saturating_int64(work_list_limit(limit))});
      !bound) {
    return std::unexpected(bound.error());
  }
  return read_rows(*statement, read_candidate);
}

// Picks the queue first and then writes a job for each candidate, returning the candidates in
// queue order. The attempt count is not raised here but in `mark_embedding_job_running`, so
// preparing the same work repeatedly uses up no attempts.
std::expected<std::vector<EmbeddingCandidate>, std::string> prepare_embedding_jobs(
    const std::string& sqlite_path, std::string_view profile_id, std::string_view model_version,
    std::string_view modality, std::string_view priority_strategy,
    std::optional<std::uint64_t> limit, std::uint64_t max_attempts) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  const std::string job_type = embedding_job_type(modality);

  auto select = connection->prepare(embedding_queue_sql(embedding_queue_order(priority_strategy)));
  if (!select) return std::unexpected(select.error());
  // A `max_attempts` of 0 is raised to 1. Otherwise the test `attempts < 0` would hold for no
  // asset and the queue would always be empty.
  if (auto bound = select->bind_all({profile_id, model_version, modality, job_type,
                                     saturating_int64(std::max<std::uint64_t>(max_attempts, 1)),
                                     saturating_int64(work_list_limit(limit))});
      !bound) {
    return std::unexpected(bound.error());
  }
  auto candidates = read_rows(*select, read_candidate);
  if (!candidates) return std::unexpected(candidates.error());

  // All job rows are committed together, so a failure partway does not leave a queue with only
  // some of its new priorities.
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  // On conflict `attempts` and `started_at` are left as they are, so queueing a job again does not
  // give it fresh attempts. A job already marked running keeps that status; any other status
  // returns to 'queued' and loses its old error.
  auto upsert = connection->prepare(
      "INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, priority, status, "
      "attempts, error, created_at, updated_at, started_at, finished_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, 'queued', 0, NULL, datetime('now'), datetime('now'), NULL, "
      "NULL) "
      "ON CONFLICT(id) DO UPDATE SET priority = excluded.priority, "
      "status = CASE WHEN index_jobs.status = 'running' THEN 'running' ELSE 'queued' END, "
      "error = NULL, finished_at = NULL, updated_at = datetime('now')");
  if (!upsert) return std::unexpected(upsert.error());
  const std::size_t count = candidates->size();
  for (std::size_t i = 0; i < count; ++i) {
    const EmbeddingCandidate& candidate = (*candidates)[i];
    // Priorities count down from the number of candidates: three candidates get 3, 2 and 1. The
    // first therefore has the highest value, as the descending tie-break in the queue orders
    // expects, and the last still ranks above the 0 of an asset without a job.
    if (auto bound = upsert->bind_all(
            {embedding_job_id(candidate.asset_id, profile_id, model_version, modality),
             candidate.asset_id, job_type, profile_id, static_cast<double>(count - i)});
        !bound) {
      return std::unexpected(bound.error());
    }
    if (auto written = upsert->execute(); !written) return std::unexpected(written.error());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before the next round.
    upsert->reset();
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return candidates;
}

// This is where an attempt is counted, at its start, so one that ends in a crash counts too. With
// a limit of 3, a job at 2 goes to 3 here and the queue will not offer it again.
std::expected<void, std::string> mark_embedding_job_running(const std::string& sqlite_path,
                                                            std::string_view asset_id,
                                                            std::string_view profile_id,
                                                            std::string_view model_version,
                                                            std::string_view modality) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // Works without a prepared job: the insert then makes one with priority 0 and a first attempt.
  // On conflict the priority stays, and `started_at` keeps its earlier time unless it is NULL, as
  // it is after queueing a new job or after recovery.
  auto written = connection->execute(
      "INSERT INTO index_jobs (id, asset_id, job_type, model_profile_id, priority, status, "
      "attempts, error, created_at, updated_at, started_at, finished_at) "
      "VALUES (?1, ?2, ?3, ?4, 0, 'running', 1, NULL, datetime('now'), datetime('now'), "
      "datetime('now'), NULL) "
      "ON CONFLICT(id) DO UPDATE SET status = 'running', attempts = index_jobs.attempts + 1, "
      "error = NULL, finished_at = NULL, updated_at = datetime('now'), "
      "started_at = COALESCE(index_jobs.started_at, datetime('now'))",
      {embedding_job_id(asset_id, profile_id, model_version, modality), asset_id,
       embedding_job_type(modality), profile_id});
  if (!written) return std::unexpected(written.error());
  return {};
}

// Records the failure in the embedding row only; the job has its own call,
// `mark_embedding_job_error`. As the row is not 'ready', the asset still counts as lacking an
// embedding and can be offered again.
std::expected<void, std::string> mark_embedding_error(
    const std::string& sqlite_path, std::string_view asset_id, std::string_view provider_id,
    std::string_view profile_id, std::string_view model_name, std::string_view model_version,
    std::string_view modality, std::string_view error) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // A first failure stores dimension 0 and no runtime provider. On conflict only status, error and
  // time change, so the provider, model name and dimension of an earlier result stay in the row,
  // although it no longer counts as ready.
  auto written = connection->execute(
      "INSERT INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id, "
      "model_name, model_version, embedding_dim, modality, runtime_provider, status, created_at, "
      "error) "
      "VALUES (?1, ?2, '', ?3, ?4, ?5, ?6, 0, ?7, NULL, 'error', datetime('now'), ?8) "
      "ON CONFLICT(id) DO UPDATE SET status = 'error', error = excluded.error, "
      "created_at = datetime('now')",
      {vector_store_id(asset_id, profile_id, model_version, modality), asset_id, provider_id,
       profile_id, model_name, model_version, modality, error});
  if (!written) return std::unexpected(written.error());
  return {};
}

// The attempt was already counted when the job was marked running, so the count stays. This is a
// plain UPDATE: when no such job exists, nothing is written and the call still succeeds.
std::expected<void, std::string> mark_embedding_job_error(const std::string& sqlite_path,
                                                          std::string_view asset_id,
                                                          std::string_view profile_id,
                                                          std::string_view model_version,
                                                          std::string_view modality,
                                                          std::string_view error) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  auto written = connection->execute(
      "UPDATE index_jobs SET status = 'error', error = ?5, updated_at = datetime('now'), "
      "finished_at = datetime('now') "
      "WHERE id = ?1 AND asset_id = ?2 AND job_type = ?3 AND model_profile_id = ?4",
      {embedding_job_id(asset_id, profile_id, model_version, modality), asset_id,
       embedding_job_type(modality), profile_id, error});
  if (!written) return std::unexpected(written.error());
  return {};
}

// Answers the subset of the given ids that is listed at this moment. Duplicates collapse in the
// set, and an empty input gives an empty set. An asset can stop being listed afterwards, which is
// why `mark_embedding_successes` tests again inside its own statement.
std::expected<std::set<std::string>, std::string> listed_asset_ids(
    const std::string& sqlite_path, const std::vector<std::string>& asset_ids) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  auto listed = connection->prepare(listed_asset_sql("?1"));
  if (!listed) return std::unexpected(listed.error());
  std::set<std::string> found;
  for (const std::string& asset_id : asset_ids) {
    if (auto bound = listed->bind_all({asset_id}); !bound) return std::unexpected(bound.error());
    auto row = listed->step();
    if (!row) return std::unexpected(row.error());
    if (*row) found.insert(asset_id);
    // The step may have stopped on a row, so the statement is reset before the next id is bound.
    listed->reset();
  }
  return found;
}

// Stores a batch of finished embeddings and completes their jobs, returning the ids of assets that
// were no longer listed. An empty answer means that every update was stored. An asset left out is
// not an error: its job row is not touched and the rest of the batch goes on.
std::expected<std::vector<std::string>, std::string> mark_embedding_successes(
    const std::string& sqlite_path, const std::vector<EmbeddingReadyUpdate>& updates) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // One transaction covers both passes, so a job cannot be seen as completed without its ready
  // embedding, and a failure in either pass returns before the commit.
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());

  // Written only while the asset ?2 is listed. The row's profile, version and modality are those
  // of its id, so a conflict leaves them.
  auto upsert = connection->prepare(
      "INSERT INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id, "
      "model_name, model_version, embedding_dim, modality, runtime_provider, status, created_at, "
      "error) "
      "SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'ready', datetime('now'), NULL "
      "WHERE EXISTS (" + listed_asset_sql("?2") + ") "
      "ON CONFLICT(id) DO UPDATE SET vector_store_id = excluded.vector_store_id, "
      "provider_id = excluded.provider_id, model_name = excluded.model_name, "
      "embedding_dim = excluded.embedding_dim, runtime_provider = excluded.runtime_provider, "
      "status = 'ready', created_at = datetime('now'), error = NULL");
  if (!upsert) return std::unexpected(upsert.error());
  // These point into `updates`, which the caller keeps alive for the whole call, so no update is
  // copied.
  std::vector<const EmbeddingReadyUpdate*> written_updates;
  std::vector<std::string> left_out;
  for (const EmbeddingReadyUpdate& update : updates) {
    if (auto bound = upsert->bind_all(
            {vector_store_id(update.asset_id, update.model_profile_id, update.model_version,
                             update.modality),
             update.asset_id, update.vector_store_id, update.provider_id,
             update.model_profile_id, update.model_name, update.model_version,
             saturating_int64(update.embedding_dim), update.modality, update.runtime_provider});
        !bound) {
      return std::unexpected(bound.error());
    }
    auto written = upsert->execute();
    if (!written) return std::unexpected(written.error());
    // An insert and an update on conflict both count as a changed row. Zero therefore means that
    // the EXISTS test found the asset not listed, not that the embedding was there already.
    if (*written > 0) {
      written_updates.push_back(&update);
    } else {
      left_out.push_back(update.asset_id);
    }
    upsert->reset();
  }

  // Only updates whose embedding was written reach this pass. A job row that does not exist is
  // passed over without an error, since the embedding alone decides whether the asset needs work.
  auto complete = connection->prepare(
      "UPDATE index_jobs SET status = 'completed', error = NULL, updated_at = datetime('now'), "
      "finished_at = datetime('now') "
      "WHERE id = ?1 AND asset_id = ?2 AND job_type = ?3 AND model_profile_id = ?4");
  if (!complete) return std::unexpected(complete.error());
  for (const EmbeddingReadyUpdate* update : written_updates) {
    if (auto bound = complete->bind_all(
            {embedding_job_id(update->asset_id, update->model_profile_id, update->model_version,
                              update->modality),
             update->asset_id, embedding_job_type(update->modality), update->model_profile_id});
        !bound) {
      return std::unexpected(bound.error());
    }
    if (auto written = complete->execute(); !written) return std::unexpected(written.error());
    complete->reset();
  }
  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return left_out;
}

// Puts jobs that a previous process left unfinished back in the queue and answers how many rows
// changed. It cannot tell a leftover job from a live one, so it must run while no embedding run is
// active.
std::expected<std::uint64_t, std::string> recover_interrupted_embedding_jobs(
    const std::string& sqlite_path) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // Attempts are kept: a job interrupted during its first attempt comes back as 'queued' with 1
  // attempt used. Clearing `started_at` lets the next start record its own time. Jobs in 'error',
  // 'cancelled' or 'completed' are left alone, as are other job types such as scans.
  return connection->execute(
      "UPDATE index_jobs SET status = 'queued', updated_at = datetime('now'), "
      "started_at = NULL, finished_at = NULL "
      "WHERE job_type LIKE 'embedding_%' AND status IN ('running', 'paused', 'cancelling')");
}

}  // namespace quistal::db
