/*
 * Reads and changes the libraries table together with the rows tied to it: current file locations,
 * scan jobs, embeddings and watch events. No connection or other state is kept between calls, so
 * callers share nothing but the database file. Work that spans several rows, a relocation or a
 * batch of watch events, runs inside a transaction. The status marks are single UPDATE statements
 * whose WHERE clause holds the rule for which change is allowed. Errors come back as text.
 */
#include "catalog/libraries.h"

#include <algorithm>
#include <system_error>

#include "catalog/ids.h"
#include "catalog/sqlite.h"

namespace quistal::db {
namespace {

constexpr std::uint64_t kDefaultRelocationSamples = 32;
constexpr std::uint64_t kMaxRelocationSamples = 64;

// The components of a path text: a leading "/" for an absolute path, then every name between
// separators. Repeated separators, a trailing separator and "." components other than a
// leading one carry no name, so "/a//b/./" and "/a/b" have the same components.
std::vector<std::string_view> path_components(std::string_view path) {
  // The parts are views into `path`, so that text has to outlive the result.
  std::vector<std::string_view> components;
  if (path.starts_with('/')) components.emplace_back("/");
  std::size_t start = 0;
  // For "/a/b" the empty part before the first separator is skipped, then "a" and "b" are added.
  // The last find fails and is cut to the size, 4, which puts start at 5 and ends the loop.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, end - start);
    const bool leading = components.empty();
    if (!part.empty() && (part != "." || leading)) components.push_back(part);
    start = end + 1;
  }
  return components;
}

// The name a relocated library takes: the last component of its new root, unless the root has
// none ("/", or a path ending in "." or "..").
std::string library_name_for(std::string_view root) {
  const auto components = path_components(root);
  if (components.empty()) return "Folder";
  const std::string_view last = components.back();
  // A "." is last only when it is also the first component, since path_components drops later
  // ones: "/photos/." is named "photos".
  if (last == "/" || last == "." || last == "..") return "Folder";
  return std::string(last);
}

// `path` moved from under `old_root` to under `new_root`, or none when `path` does not lie under
// `old_root` component by component ("/photos2/a.jpg" does not lie under "/photos").
std::optional<std::string> relocated_path(std::string_view path, std::string_view old_root,
                                          std::string_view new_root) {
  const auto root = path_components(old_root);
  const auto components = path_components(path);
  // An empty root would be a prefix of every path, so it matches none. The size check also keeps
  // std::equal from reading past the end of the shorter list.
  if (root.empty() || components.size() < root.size() ||
      !std::equal(root.begin(), root.end(), components.begin())) {
    return std::nullopt;
  }
  std::string moved(new_root);
  for (std::size_t i = root.size(); i < components.size(); ++i) {
    // Adds a separator only where one is missing. With old root "/photos", the path
    // "/photos/2020/a.jpg" becomes "/mnt/2020/a.jpg" for both "/mnt" and "/mnt/", and
    // "/2020/a.jpg" for the new root "/".
    if (!moved.empty() && !moved.ends_with('/')) moved += '/';
    moved += components[i];
  }
  return moved;
}

// Runs one UPDATE that takes the library id as ?1 and answers whether it changed a row. False
// covers both an unknown id and a library whose status the WHERE clause rules out.
std::expected<bool, std::string> update_library_status(const std::string& sqlite_path,
                                                       std::string_view sql,
                                                       std::string_view library_id) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  auto changed = connection->execute(sql, {library_id});
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

}  // namespace

// The order of the tests is the precedence: a missing library shows as missing whatever its scan
// job says. An empty job status, which load_libraries passes when there is no job row, falls
// through to "queued". The results are string literals, so the returned view stays valid.
std::string_view folder_status(std::string_view library_status, std::string_view scan_job_status) {
  if (library_status == "missing") return "missing";
  if (scan_job_status == "error") return "error";
  if (scan_job_status == "queued" || scan_job_status == "running") return "queued";
  if (scan_job_status == "paused") return "paused";
  if (scan_job_status == "completed") return "ready";
  return "queued";
}

std::expected<std::vector<models::SourceFolder>, std::string> load_libraries(
    const std::string& sqlite_path) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // The joins multiply rows: an asset with two current locations and two ready embeddings appears
  // four times, and DISTINCT counts it once in each total. LEFT JOIN keeps libraries that have no
  // files, embeddings or scan job yet, with counts of 0. The job is found by its id text, which
  // has to match what scan_job_id builds.
  auto statement = connection->prepare(
      "SELECT l.id, l.name, l.root_path, l.status, COALESCE(j.status, '') AS job_status, "
      "COUNT(DISTINCT al.asset_id) AS discovered, COUNT(DISTINCT e.asset_id) AS indexed "
      "FROM libraries l "
      "LEFT JOIN asset_locations al ON al.library_id = l.id AND al.is_current = 1 "
      "LEFT JOIN embeddings e ON e.asset_id = al.asset_id AND e.status = 'ready' "
      "LEFT JOIN index_jobs j ON j.id = 'scan-' || l.id AND j.job_type = ?1 "
      "WHERE l.status IN ('active', 'missing') "
      "GROUP BY l.id, l.name, l.root_path, l.status, j.status "
      "ORDER BY l.updated_at DESC, l.name ASC");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({kScanJobType}); !bound) {
    return std::unexpected(bound.error());
  }
  return read_rows(*statement, [](Statement& row) {
    // Column numbers are zero-based positions in the SELECT list above and have to follow any
    // change to it.
    ColumnReader column(row);
    models::SourceFolder folder{
        .id = column.text(0),
        .name = column.text(1),
        .path = column.text(2),
        .sizeLabel = "Saved",
        .selected = true,
        .status = {},
        .discovered = static_cast<std::uint64_t>(std::max<std::int64_t>(column.integer(5), 0)),
        .indexed = static_cast<std::uint64_t>(std::max<std::int64_t>(column.integer(6), 0)),
    };
    const std::string library_status = column.text(3);
    const std::string job_status = column.text(4);
    folder.status = folder_status(library_status, job_status);
    return column.finish(std::move(folder));
  });
}

// Moves a library to a new root while keeping its id. Every failure returns before the commit at
// the end, so the new root and the moved locations are stored together or not at all.
std::expected<void, std::string> relocate_library(const std::string& sqlite_path,
                                                  std::string_view library_id,
                                                  const std::filesystem::path& new_root) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());

  // The transaction's first statement writes, so it waits for the write lock through the busy
  // timeout (a deferred transaction that read first would get "database is locked" at once on
  // the upgrade), and everything read after it is what the relocation changes: a scan batch
  // cannot slip new locations under the old root between the read and the moves.
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  // Setting the column to its own value takes the write lock without changing data. An unknown id
  // changes no row and is reported by the query that follows.
  if (auto claimed = connection->execute("UPDATE libraries SET updated_at = updated_at WHERE id = ?1", {library_id});
      !claimed) {
    return std::unexpected(claimed.error());
  }

  auto root_query = connection->prepare("SELECT root_path FROM libraries WHERE id = ?1");
  if (!root_query) return std::unexpected(root_query.error());
  if (auto bound = root_query->bind_all({library_id}); !bound) return bound;
  auto found = root_query->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected("library not found");
  auto old_root = root_query->text(0);
  if (!old_root) return std::unexpected(old_root.error());
  root_query->reset();

  // Both checks of the new folder come before the first UPDATE that changes values. The text has
  // to be exact because it is stored as the root and put in front of every moved path.
  const auto new_root_text = exact_path_text(new_root);
  if (!new_root_text) {
    return std::unexpected("new folder path is not valid UTF-8: " + path_text_lossy(new_root));
  }
  std::error_code error;
  if (!std::filesystem::is_directory(new_root, error)) {
    return std::unexpected("new folder is not readable");
  }

  auto locations = connection->prepare(
      "SELECT id, path FROM asset_locations WHERE library_id = ?1 AND is_current = 1");
  if (!locations) return std::unexpected(locations.error());
  if (auto bound = locations->bind_all({library_id}); !bound) return bound;
  struct Location {
    std::string id;
    std::string path;
  };
  // All rows are read into memory first, so the moves below do not change a table that is still
  // being stepped through.
  auto current = read_rows(*locations, [](Statement& row) {
    ColumnReader column(row);
    Location location{.id = column.text(0), .path = column.text(1)};
    return column.finish(std::move(location));
  });
  if (!current) return std::unexpected(current.error());

  // Relocating also makes a missing library active again.
  auto renamed = connection->execute(
      "UPDATE libraries SET name = ?2, root_path = ?3, status = 'active', "
      "updated_at = datetime('now') WHERE id = ?1",
      {library_id, library_name_for(*new_root_text), *new_root_text});
  if (!renamed) return std::unexpected(renamed.error());

  auto move = connection->prepare(
      "UPDATE asset_locations SET path = ?2, last_seen_at = datetime('now') WHERE id = ?1");
  if (!move) return std::unexpected(move.error());
  for (const Location& location : *current) {
    const auto moved = relocated_path(location.path, *old_root, *new_root_text);
    // A location that does not lie under the old root keeps its path and does not stop the
    // relocation.
    if (!moved) continue;
    if (auto bound = move->bind_all({location.id, *moved}); !bound) return bound;
    if (auto changed = move->execute(); !changed) return std::unexpected(changed.error());
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    move->reset();
  }
  return transaction->commit();
}

std::expected<bool, std::string> mark_library_active(const std::string& sqlite_path,
                                                     std::string_view library_id) {
  return update_library_status(
      sqlite_path,
      "UPDATE libraries SET status = 'active', updated_at = datetime('now') "
      "WHERE id = ?1 AND status = 'missing'",
      library_id);
}

// A repeated call answers false and leaves updated_at alone. That matters because load_libraries
// sorts by updated_at, so only a real change of status moves a library up the list.
std::expected<bool, std::string> mark_library_missing(const std::string& sqlite_path,
                                                      std::string_view library_id) {
  return update_library_status(
      sqlite_path,
      "UPDATE libraries SET status = 'missing', updated_at = datetime('now') "
      "WHERE id = ?1 AND status NOT IN ('missing', 'removed')",
      library_id);
}

std::expected<void, std::string> record_library_watch_event(const std::string& sqlite_path,
                                                            std::string_view library_id,
                                                            std::string_view path,
                                                            std::string_view event_kind,
                                                            std::string_view status) {
  return record_library_watch_events(
      sqlite_path, {LibraryWatchEvent{std::string(library_id), std::string(path),
                                      std::string(event_kind), std::string(status)}});
}

// Records the events in one transaction, but one failing event does not hold back the rest: if the
// second of three fails, the other two are still committed and the second one's error is returned.
// An error here therefore does not mean that nothing was stored.
std::expected<void, std::string> record_library_watch_events(
    const std::string& sqlite_path, const std::vector<LibraryWatchEvent>& events) {
  if (events.empty()) return {};
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  auto transaction = Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());
  // watch_id depends on library, path and event kind, so a repeat of the same event hits the
  // existing row. It takes the new status and time, and clearing processed_at and error drops the
  // outcome of the earlier one.
  auto record = connection->prepare(
      "INSERT INTO library_watch_events "
      "(id, library_id, path, event_kind, status, created_at, processed_at, error) "
      "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'), NULL, NULL) "
      "ON CONFLICT(id) DO UPDATE SET status = excluded.status, created_at = datetime('now'), "
      "processed_at = NULL, error = NULL");
  if (!record) return std::unexpected(record.error());
  std::optional<std::string> first_failure;
  for (const LibraryWatchEvent& event : events) {
    std::expected<std::uint64_t, std::string> recorded = std::unexpected(std::string());
    if (auto bound = record->bind_all({watch_id(event.library_id, event.path, event.event_kind),
                                       event.library_id, event.path, event.event_kind, event.status});
        bound) {
      recorded = record->execute();
    } else {
      recorded = std::unexpected(std::move(bound.error()));
    }
    record->reset();
    if (!recorded && !first_failure) first_failure = std::move(recorded.error());
  }
  // A failed commit is reported ahead of any single event's error, since then none of the batch is
  // stored.
  if (auto committed = transaction->commit(); !committed) return committed;
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

std::expected<std::vector<LibraryRelocationSample>, std::string> load_library_relocation_samples(
    const std::string& sqlite_path, std::string_view library_id, std::uint64_t wanted) {
  // Counts above INT64_MAX, such as -1 converted to unsigned, take the default of 32. The clamp
  // then handles the rest: 0 becomes 1, 10 stays 10 and 500 becomes 64, so the value also fits the
  // signed binding below.
  std::uint64_t limit = wanted > static_cast<std::uint64_t>(INT64_MAX) ? kDefaultRelocationSamples
                                                                       : wanted;
  limit = std::clamp<std::uint64_t>(limit, 1, kMaxRelocationSamples);

  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  // Samples come from the most recently seen assets first. An asset with several current locations
  // can give several samples, and a location without an asset row gives none.
  auto statement = connection->prepare(
      "SELECT al.path, a.partial_hash FROM asset_locations al "
      "JOIN assets a ON a.id = al.asset_id "
      "WHERE al.library_id = ?1 AND al.is_current = 1 "
      "AND a.status NOT IN ('deleted', 'removed') "
      "ORDER BY a.last_seen_at DESC LIMIT ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({library_id, static_cast<std::int64_t>(limit)}); !bound) {
    return std::unexpected(bound.error());
  }
  return read_rows(*statement, [](Statement& row) {
    ColumnReader column(row);
    LibraryRelocationSample sample{.path = column.text(0), .partial_hash = column.optional_text(1)};
    return column.finish(std::move(sample));
  });
}

}  // namespace quistal::db
