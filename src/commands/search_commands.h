// The two search commands: catalogued images ranked by the meaning of a query text or by their
// likeness to a reference image.
//
// Both pick a model profile from the application state, take the runner for it from the
// process-wide runner cache (which loads the encoders and tokenizer again whenever the profile,
// the provider or a model file has changed since, so a search always embeds with the current
// model files), embed the query, rank the stored image vectors of that profile (the vector store
// keeps parsed shards in memory only while the files are unchanged, so the ranking always sees
// the current vectors) and load the ranked assets from the catalogue. When that
// road is closed (no usable profile, a runtime that is not ready, no stored vector) the text
// search answers a literal name match and the image search the plain asset listing, so a search
// still answers a list. Failures of the encoder, the vector store or the catalogue are answered
// with their own text, unchanged.
//
// A ranking competes only among the assets the catalogue lists and the kind and tag filters keep:
// vectors of images that are gone, missing or removed stay in the store (the image may come
// back), but they never take a place on a page. So a ranked page is short only at the end of the
// matches, and an offset counts answered assets. The fallbacks filter the page they cut instead,
// so a filtered fallback page may be short while later assets would match.
//
// A search also comes in steps, so that the command thread need not wait while a runner is
// built: `plan_text_search` or `plan_image_search` chooses the profile, `wanted_runner` names the
// runner the search embeds with, and `run_search` answers with that runner, once someone has
// taken it from the runner cache (see command_table.h). `run_search_here`, and so `search_text`
// and `search_image`, take the steps one after the other on the calling thread.
//
// Threads: the command table calls these on the shell's command thread; nothing here depends on which.
// The application state's lock is held only while the profile is chosen; the catalogue is read
// on a connection of the call's own. Neither command changes the catalogue, a file or the state.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "domain/app_state.h"
#include "domain/argument_records.h"
#include "domain/records.h"
#include "embedding/runner_cache.h"

namespace quistal::commands {

// Hits of one search are never more than this, however far a text search pages.
inline constexpr std::uint64_t kMaxSearchResults = 500;
inline constexpr std::uint64_t kDefaultSearchLimit = 60;

// Ranks by the query text, embedded exactly as given; the page is `limit` (default 60, held to
// 1..500) hits from `offset` (default 0), drawn from the best 500 answerable ones. A query that is
// blank once trimmed, an unusable profile, a runtime that is not ready or no hit at all answers
// the assets whose lower-cased file name or path contains the trimmed, lower-cased query
// literally, the most recently catalogued first, with score 0.
[[nodiscard]] std::expected<std::vector<models::Asset>, std::string> search_text(
    const std::string& query, const models::SearchFilters& filters, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> offset, const std::optional<models::SearchOptions>& options,
    const models::DatabaseStatus& database_status, state::AppState& state);

// Ranks by likeness to the image file at `image_path`; at most `limit` hits (default 60, held to
// 1..500). An unusable profile, a runtime that is not ready or no hit at all answers the first
// page of the plain asset listing instead (with the listing's own treatment of `limit`). The path
// is only opened when the runtime is ready, so a missing file fails only then.
[[nodiscard]] std::expected<std::vector<models::Asset>, std::string> search_image(
    const std::string& image_path, const models::SearchFilters& filters, std::optional<std::uint64_t> limit,
    const std::optional<models::SearchOptions>& options, const models::DatabaseStatus& database_status,
    state::AppState& state);

// A search with its arguments and its profile, chosen when it was asked; it holds copies only.
struct PlannedSearch {
    enum class Kind { text, image };
    Kind kind = Kind::text;
    // The query text, or the reference image's path.
    std::string query;
    models::SearchFilters filters;
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> offset;  // text searches only
    models::DatabaseStatus database_status;
    state::SearchProfileChoice choice;
};

[[nodiscard]] PlannedSearch plan_text_search(std::string query, models::SearchFilters filters,
                                             std::optional<std::uint64_t> limit, std::optional<std::uint64_t> offset,
                                             const std::optional<models::SearchOptions>& options,
                                             models::DatabaseStatus database_status, state::AppState& state);
[[nodiscard]] PlannedSearch plan_image_search(std::string image_path, models::SearchFilters filters,
                                              std::optional<std::uint64_t> limit,
                                              const std::optional<models::SearchOptions>& options,
                                              models::DatabaseStatus database_status, state::AppState& state);

// The runner the search embeds with; none when it falls back without one (a blank text query, a
// profile that is not among the copied ones).
[[nodiscard]] std::optional<model_runner::RunnerRequest> wanted_runner(const PlannedSearch& search);

// The search's answer. `runner` is what the runner cache answered for `wanted_runner(search)`; it
// is not looked at when that is none. A runner that is not available makes the search fall back.
[[nodiscard]] std::expected<std::vector<models::Asset>, std::string> run_search(
    const PlannedSearch& search, const model_runner::SharedRunner* runner);

// Every step on the calling thread, the runner taken from `cache`, built here when it must be.
[[nodiscard]] std::expected<std::vector<models::Asset>, std::string> run_search_here(
    const PlannedSearch& search, model_runner::RunnerCache& cache);

}  // namespace quistal::commands
