// The commands that manage the set of libraries (the user's image folders): register the folders
// the user picked, scan one again, point one at a moved folder, retire vanished files, and
// remove a library with everything the catalogue, the thumbnails folder and the vector store
// hold for its own images; and the reload of folder list and summary that they share.
//
// Library ids are made from the path key (catalog/ids.h): the same folder written with trailing
// slashes or surrounding blanks is the same library, and a folder removed and chosen again gets
// its old id back. Two libraries are never nested: a chosen folder that lies inside, contains or
// equals a known library's folder is dropped silently.
//
// Threads: the shell's command thread, like every command; each opens its own catalogue connection and
// takes the state's lock only for single steps. None consults a run control, so a scan or an
// embedding run in progress goes on through a removal, a relocation or a change of the set.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "domain/app_handle.h"
#include "domain/app_state.h"
#include "domain/argument_records.h"
#include "domain/records.h"
#include "domain/run_controls.h"

namespace quistal::commands {

inline constexpr std::string_view kLibraryNotFound = "library not found";

// The normal form of a folder path from which library ids are made (db::library_path_key).
[[nodiscard]] std::string library_path_key(std::string_view path);

// Registers the known folders and the chosen `paths` (dropping blanks, duplicates and nested
// folders, known ones first) as the active libraries, every other library "paused", in one
// transaction; reloads the summary under the options' strategy (default "Recent projects
// first"), stores both in the state and answers the folder list: known folders as the state
// had them (selected), new ones "queued" / "Scanning". Starts no scan.
[[nodiscard]] std::expected<std::vector<models::SourceFolder>, std::string> library_choose_folders(
    const std::vector<std::string>& paths, const models::AddLibraryOptions& options, state::AppState& state,
    const models::DatabaseStatus& database_status);

// Removes the library: in one transaction it is marked "removed", its locations stop being
// current, assets left with no current location become "removed", the library's own assets
// (current in no other active library) lose their thumbnails, embeddings, jobs, views and
// collection entries, and its open error items are resolved; then their thumbnail files (only
// inside the thumbnails folder) and vectors are deleted, failures there dropped. Answers the
// reloaded state.
[[nodiscard]] std::expected<models::IndexingRunState, std::string> library_remove_folder_index(
    const std::string& library_id, state::AppState& state, const models::DatabaseStatus& database_status);

// Turns every "missing" asset with no current location "removed"; answers the reloaded state.
[[nodiscard]] std::expected<models::IndexingRunState, std::string> library_clean_missing_assets(
    state::AppState& state, const models::DatabaseStatus& database_status);

// Points the library at `new_path` (db::relocate_library's texts on failure, the state then
// untouched); answers the reloaded state. Starts no scan.
[[nodiscard]] std::expected<models::IndexingRunState, std::string> library_relocate_folder(
    const std::string& library_id, const std::string& new_path, state::AppState& state,
    const models::DatabaseStatus& database_status);

// Scans the library of `library_id` from the state's folder list (kLibraryNotFound when it is not
// there) through `start_scan_run`.
[[nodiscard]] std::expected<models::IndexingRunState, std::string> library_rescan_folder(
    const std::string& library_id, app::AppHandle& app, state::AppState& state,
    const models::DatabaseStatus& database_status, const indexing::IndexingControl& control);

// Loads the folder list and summary (under `priority_strategy`) from the catalogue, stores them
// in the state and answers them; a failure answers its text and leaves the state unchanged.
[[nodiscard]] std::expected<models::IndexingRunState, std::string> refresh_indexing_state(
    state::AppState& state, const std::string& sqlite_path, const std::string& priority_strategy);

}  // namespace quistal::commands
