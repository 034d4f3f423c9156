// The error-list commands: retry, dismiss, or take out of the catalogue the images behind
// entries of the error list.
//
// Entry ids come in three forms, told apart by prefix in this order, case-sensitively: "job:"
// and a job id (an embedding job that used up its attempts), "thumbnail:" and an asset id (a
// failed thumbnail), anything else an error item's own id. The remainder is used as it is; an id
// that matches no row changes nothing and is no error.
//
// Each command changes the catalogue in one transaction on a connection of its own: either every
// id of the call takes effect or none does, and a failure answers the catalogue's message.
// Threads: the command table calls these on the shell's command thread; the runs `errors_retry` starts go
// to threads of their own and are not waited for.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_handle.h"
#include "domain/app_state.h"
#include "domain/records.h"
#include "domain/run_controls.h"

namespace quistal::commands {

enum class ErrorEntryKind { Job, Thumbnail, Item };

struct ErrorEntryId {
    ErrorEntryKind kind = ErrorEntryKind::Item;
    // The job id, the asset id, or the whole id of an error item.
    std::string_view key{};
};

[[nodiscard]] ErrorEntryId parse_error_entry_id(std::string_view id);

// Requeues the work behind each entry: a job entry's job (attempts back to 0), a thumbnail
// entry's thumbnail (its row deleted so that it is made again), an error item (reopened with one
// more attempt, and the failed jobs of its image or its library's scan job requeued). Then, only
// when all of that succeeded, starts a thumbnail pass if any id was a thumbnail entry and an
// embedding run if any was a job entry (a run already under way is left alone). Answers the
// error list as reloaded before those runs start.
[[nodiscard]] std::expected<std::vector<models::ErrorItem>, std::string> errors_retry(
    const std::vector<std::string>& ids, app::AppHandle& app, state::AppState& state,
    const models::DatabaseStatus& database_status, const indexing::EmbeddingControl& embedding_control);

// Dismisses each entry: a job is ignored for good, a failed thumbnail is ignored, an error item
// is resolved. Answers the reloaded error list.
[[nodiscard]] std::expected<std::vector<models::ErrorItem>, std::string> errors_resolve(
    const std::vector<std::string>& ids, const models::DatabaseStatus& database_status);

// Takes the image behind each entry out of the catalogue (removed, no current location, no
// thumbnail row, every job ignored) and resolves the entry's error item. Files on disk and
// stored vectors stay; removed images are simply no longer listed. Answers the folders and the
// summary reloaded into the state.
[[nodiscard]] std::expected<models::IndexingRunState, std::string> errors_remove_assets(
    const std::vector<std::string>& ids, state::AppState& state, const models::DatabaseStatus& database_status);

}  // namespace quistal::commands
