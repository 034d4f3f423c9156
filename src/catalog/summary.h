// The indexing summary: how many images are catalogued, have a preview, are searchable, still
// wait for an embedding, and how many problems are open, computed from the whole catalogue on
// demand; and the folder list together with it.
//
// An image counts when it has a current location in an active library. `pending` is the
// catalogued images less the searchable ones less those that can no longer get a vector (their
// embedding job is ignored or has used its attempts), never below 0. `errors` adds up the
// exhausted embedding jobs, the failed scan jobs, the failed previews and the open error items.
//
// The operations given a catalogue path open their own connection (any thread); the one given a
// connection runs on the caller's (the scanner's, on the scan thread).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "domain/library_records.h"

namespace quistal::db {

// Runs a parameterless statement that answers one count in its first column; a negative value
// reads as 0. No row is an error.
[[nodiscard]] std::expected<std::uint64_t, std::string> count_query(Connection& connection,
                                                                    std::string_view sql);

// The summary on the caller's connection, carrying `priority_strategy` unchanged and `isPaused`
// false (the paused flag lives in memory). The first failing count ends it with its text, except
// the count of open error items, whose failure counts as 0.
[[nodiscard]] std::expected<models::IndexingSummary, std::string>
load_indexing_summary_from_connection(Connection& connection, std::string_view priority_strategy);

[[nodiscard]] std::expected<models::IndexingSummary, std::string> load_indexing_summary(
    const std::string& sqlite_path, std::string_view priority_strategy);

// The folder list, then the summary, each on a connection of its own.
[[nodiscard]] std::expected<models::IndexingRunState, std::string> load_indexing_run_state(
    const std::string& sqlite_path, std::string_view priority_strategy);

}  // namespace quistal::db
