/*
 * Maps the command names the page calls to rows that read the arguments, look up the managed
 * objects, run the body and write its result as JSON text. Plain rows are answered before `invoke`
 * returns. The two search rows only plan their search, so the overload with a reply can hand a
 * runner build to `RunnerBuilds` and finish the search in a later job. Unknown names, payloads
 * that do not parse and failed reads are answered as error texts.
 */
#include "commands/command_table.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "catalog/error_list.h"
#include "catalog/listings.h"
#include "commands/command_call.h"
#include "commands/embedding_runs.h"
#include "commands/error_commands.h"
#include "commands/history_commands.h"
#include "commands/library_commands.h"
#include "commands/reveal_commands.h"
#include "commands/scan_runs.h"
#include "commands/search_commands.h"
#include "commands/state_commands.h"
#include "domain/argument_records.h"
#include "domain/records_json.h"
#include "embedding/runtime_readiness.h"

// Reads one argument or managed object into `name`, or ends the row with the failure's text.
#define QUISTAL_TAKE(name, expression)                                     \
    auto name = (expression);                                              \
    if (!name) return std::unexpected(std::move(name.error()))

namespace quistal::commands {

namespace {

using models::read_add_library_options;
using models::read_count;
using models::read_model_route_updates;
using models::read_model_runtime_settings_update;
using models::read_path;
using models::read_path_list;
using models::read_search_filters;
using models::read_search_options;
using models::read_text;
using models::read_text_list;

// The type is matched exactly: a `std::string` becomes a JSON string and a `std::uint64_t` a JSON
// number, while other types need a `models::to_json` overload. A body that returned a plain `int`
// would take the last branch, which is why a row casts its count to `std::uint64_t` first.
template <typename Result>
std::string json_of(const Result& result) {
    std::string text;
    if constexpr (std::is_same_v<Result, std::string>) {
        json::append_string(text, result);
    } else if constexpr (std::is_same_v<Result, std::uint64_t>) {
        json::Writer(text).u64(result);
    } else {
        text = models::to_json(result);
    }
    return text;
}

// A row that always answers a value.
template <typename Result>
CommandAnswer value(const Result& result) {
    return json_of(result);
}

// A row that answers the body's value, or its error text unchanged.
template <typename Result>
CommandAnswer value_or_error(const std::expected<Result, std::string>& result) {
    // The text is passed on as the body wrote it. The invalid-args wording belongs to argument
    // reading, which has already succeeded when a body runs.
    if (!result) return std::unexpected(result.error());
    return json_of(*result);
}

using Row = CommandAnswer (*)(const CommandCall&);
// A search row reads its call into a planned search, which may be answered later.
using SearchRow = std::expected<PlannedSearch, std::string> (*)(const CommandCall&);

// A row sets either `run` or `search`, never both. The search rows leave `run` null, so `search`
// must be tested before `run` is called.
struct Command {
    std::string_view name;
    Row run;
    SearchRow search = nullptr;
};

// The rows, in the order of the page's own command table. Arguments are read first, in the
// order listed, then the managed objects, in the order listed.
constexpr std::array<Command, 31> kCommands{{
    {"app_get_initial_state",
     [](const CommandCall& call) -> CommandAnswer {
         // A failed take returns from the lambda, so the lines after it may dereference without a
         // check. `state` is an expected that holds a pointer: the first `*` opens the expected
         // and the second reaches the AppState.
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(app_get_initial_state(**state, *database));
     }},
    {"library_choose_folders",
     [](const CommandCall& call) -> CommandAnswer {
         // With a bad `options` and no managed state, the page gets the invalid-args text for
         // `options`, because the state is looked up after both arguments have been read.
         QUISTAL_TAKE(paths, call.required("paths", read_path_list));
         QUISTAL_TAKE(options, call.required("options", read_add_library_options));
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(library_choose_folders(*paths, *options, **state, *database));
     }},
    {"library_list_assets",
     [](const CommandCall& call) -> CommandAnswer {
         // An optional key gives an expected that holds an optional. `*limit` therefore removes
         // only the outer layer, and an absent or null `limit` reaches `load_assets` as an empty
         // optional, leaving the default to the catalogue.
         QUISTAL_TAKE(limit, call.optional("limit", read_count));
         QUISTAL_TAKE(offset, call.optional("offset", read_count));
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(db::load_assets(database->sqlite_path, *limit, *offset));
     }},
    {"library_remove_folder_index",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(library_id, call.required("libraryId", read_text));
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(library_remove_folder_index(*library_id, **state, *database));
     }},
    {"library_clean_missing_assets",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(library_clean_missing_assets(**state, *database));
     }},
    {"library_relocate_folder",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(library_id, call.required("libraryId", read_text));
         QUISTAL_TAKE(new_path, call.required("newPath", read_path));
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(library_relocate_folder(*library_id, *new_path, **state, *database));
     }},
    {"library_rescan_folder",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(library_id, call.required("libraryId", read_text));
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         // Taken after the state and the catalogue status, so when several objects are missing the
         // error names the first in this order, not the control.
         QUISTAL_TAKE(control, call.indexing_control());
         return value_or_error(library_rescan_folder(*library_id, call.app(), **state, *database, *control));
     }},
    {"history_list_recent_searches",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(limit, call.optional("limit", read_count));
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(history_list_recent_searches(*limit, *database));
     }},
    {"history_record_recent_search",
     [](const CommandCall& call) -> CommandAnswer {
         // The query text and the reference image are both optional keys, so one row records
         // searches by text and by image. Which of them was given is left to the body to judge,
         // while `searchType` and `resultCount` must be present.
         QUISTAL_TAKE(query_text, call.optional("queryText", read_text));
         QUISTAL_TAKE(search_type, call.required("searchType", read_text));
         QUISTAL_TAKE(reference_image_path, call.optional("referenceImagePath", read_path));
         QUISTAL_TAKE(result_count, call.required("resultCount", read_count));
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(history_record_recent_search(*query_text, *search_type, *reference_image_path,
                                                            *result_count, *database));
     }},
    {"history_list_recent_asset_views",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(limit, call.optional("limit", read_count));
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(history_list_recent_asset_views(*limit, *database));
     }},
    {"history_record_asset_view",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(asset_id, call.required("assetId", read_text));
         QUISTAL_TAKE(source, call.required("source", read_text));
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(history_record_asset_view(*asset_id, *source, *database));
     }},
    {"errors_list",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(limit, call.optional("limit", read_count));
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(db::load_error_items(database->sqlite_path, *limit));
     }},
    {"errors_resolve",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(ids, call.required("ids", read_text_list));
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(errors_resolve(*ids, *database));
     }},
    {"errors_retry",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(ids, call.required("ids", read_text_list));
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         // Retrying takes the embedding control, not the indexing control that rescans and
         // `indexing_start` use.
         QUISTAL_TAKE(control, call.embedding_control());
         return value_or_error(errors_retry(*ids, call.app(), **state, *database, *control));
     }},
    {"errors_remove_assets",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(ids, call.required("ids", read_text_list));
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(errors_remove_assets(*ids, **state, *database));
     }},
    {"indexing_start",
     [](const CommandCall& call) -> CommandAnswer {
         // Absent or null `libraryIds` arrives as an empty optional, which stays distinct from an
         // empty list: `{}` gives no value, `{"libraryIds": []}` gives a list of size 0.
         QUISTAL_TAKE(library_ids, call.optional("libraryIds", read_text_list));
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         QUISTAL_TAKE(control, call.indexing_control());
         return value_or_error(indexing_start(*library_ids, call.app(), **state, *database, *control));
     }},
    // Pausing and resuming also mark the run's scan jobs in the catalogue, so these two take the
    // catalogue's paths last, after the objects the page's table lists.
    {"indexing_pause",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(control, call.indexing_control());
         QUISTAL_TAKE(database, call.database_status());
         // The body has no error result, so this row can fail only while its three objects are
         // being taken.
         return value(indexing_pause(call.app(), **state, *database, *control));
     }},
    {"indexing_resume",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(control, call.indexing_control());
         QUISTAL_TAKE(database, call.database_status());
         return value(indexing_resume(call.app(), **state, *database, *control));
     }},
    {"indexing_rebuild_selected",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(asset_ids, call.required("assetIds", read_text_list));
         return value(static_cast<std::uint64_t>(asset_ids->size()));
     }},
    {"indexing_embed_missing",
     [](const CommandCall& call) -> CommandAnswer {
         // The catalogue status comes before the state here, unlike in most rows. If both are
         // missing, the error names `databaseStatus`.
         QUISTAL_TAKE(database, call.database_status());
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(control, call.embedding_control());
         return value(start_embedding_run(call.app(), *database, **state, *control));
     }},
    {"indexing_embed_pause",
     [](const CommandCall& call) -> CommandAnswer {
         // Pausing, resuming and cancelling an embedding run take no catalogue status, so these
         // rows still answer when none is managed.
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(control, call.embedding_control());
         return value(indexing_embed_pause(call.app(), **state, *control));
     }},
    {"indexing_embed_resume",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(control, call.embedding_control());
         return value(indexing_embed_resume(call.app(), **state, *control));
     }},
    {"indexing_embed_cancel",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(control, call.embedding_control());
         return value(indexing_embed_cancel(call.app(), **state, *control));
     }},
    {"models_probe_runtime",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         return value(model_runner::probe_selected_runtime(**state, database->models_dir));
     }},
    {"search_text", nullptr,
     [](const CommandCall& call) -> std::expected<PlannedSearch, std::string> {
         // The reading order decides which error the page sees: a call that lacks both `query` and
         // `filters` is told about `query`.
         QUISTAL_TAKE(query, call.required("query", read_text));
         QUISTAL_TAKE(filters, call.required("filters", read_search_filters));
         QUISTAL_TAKE(limit, call.optional("limit", read_count));
         QUISTAL_TAKE(offset, call.optional("offset", read_count));
         QUISTAL_TAKE(options, call.optional("options", read_search_options));
         QUISTAL_TAKE(database, call.database_status());
         QUISTAL_TAKE(state, call.state());
         // The values are moved into the plan because it can outlive this call, waiting for a
         // runner after the payload's document is gone.
         return plan_text_search(std::move(*query), std::move(*filters), *limit, *offset, *options,
                                 std::move(*database), **state);
     }},
    {"search_image", nullptr,
     [](const CommandCall& call) -> std::expected<PlannedSearch, std::string> {
         QUISTAL_TAKE(image_path, call.required("imagePath", read_path));
         QUISTAL_TAKE(filters, call.required("filters", read_search_filters));
         QUISTAL_TAKE(limit, call.optional("limit", read_count));
         QUISTAL_TAKE(options, call.optional("options", read_search_options));
         QUISTAL_TAKE(database, call.database_status());
         QUISTAL_TAKE(state, call.state());
         return plan_image_search(std::move(*image_path), std::move(*filters), *limit, *options, std::move(*database),
                                  **state);
     }},
    {"settings_update_model_runtime",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(update, call.required("update", read_model_runtime_settings_update));
         QUISTAL_TAKE(state, call.state());
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(settings_update_model_runtime(*update, **state, *database));
     }},
    {"settings_update_model_routes",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(updates, call.required("updates", read_model_route_updates));
         QUISTAL_TAKE(state, call.state());
         // The updates are applied on the state object itself, so this row needs no catalogue
         // status.
         return value((*state)->apply_route_updates(*updates));
     }},
    {"app_reveal_path",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(path, call.required("path", read_path));
         return value_or_error(app_reveal_path(call.app(), *path));
     }},
    {"asset_reveal_in_folder",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(asset_id, call.required("assetId", read_text));
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(asset_reveal_in_folder(call.app(), *asset_id, *database));
     }},
    {"asset_copy_path",
     [](const CommandCall& call) -> CommandAnswer {
         QUISTAL_TAKE(asset_id, call.required("assetId", read_text));
         QUISTAL_TAKE(database, call.database_status());
         return value_or_error(db::load_asset_path(database->sqlite_path, *asset_id));
     }},
}};

// Built at compile time from the rows, so the names cannot drift from the table: index i here is
// row i there, and a new row appears without further edits.
constexpr std::array<std::string_view, kCommands.size()> kNames = [] {
    std::array<std::string_view, kCommands.size()> names{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
    return names;
}();

// A table without `RunnerBuilds` falls back to the cache shared by the whole process, so both ways
// of running a search can ask here for their cache.
model_runner::RunnerCache& cache_of(RunnerBuilds* builds) {
    return builds != nullptr ? builds->cache() : model_runner::RunnerCache::process_wide();
}

// Answers the search now when its runner needs no build; otherwise the build goes to `builds` and
// the search goes on on the command thread once the runner is ready.
void search_with_reply(PlannedSearch search, const CallReply& reply, RunnerBuilds* builds) {
    // Has to be worked out before `search` is moved into the shared plan further down, which
    // leaves it with nothing dependable to read.
    const std::optional<model_runner::RunnerRequest> wanted = wanted_runner(search);
    // Without a wanted runner there is nothing to wait for, and without `builds` nobody to do the
    // building, so in both cases the search runs on the calling thread before this function
    // returns.
    if (!wanted || builds == nullptr) return reply.answer(value_or_error(run_search_here(search, cache_of(builds))));
    // `held` keeps its value until the search has been answered, so the pointer passed to
    // `run_search` stays valid throughout.
    if (const auto held = builds->cache().held_runner(*wanted)) {
        return reply.answer(value_or_error(run_search(search, &*held)));
    }

    // The callback and the job it posts both run after this function may have returned. They share
    // one constant plan through the pointer, so copying either closure does not copy the search.
    auto planned = std::make_shared<const PlannedSearch>(std::move(search));
    // `reply` is captured by value because the caller's reference may have ended by the time the
    // build does. The callback does not search itself: it posts the work through `later`, which
    // keeps the search on the command thread.
    const bool asked = builds->request(*wanted, [planned, reply](BuiltOrFailed built) {
        // The window gone, the command thread takes no job and the search is not answered.
        (void)reply.later([planned, reply, built = std::move(built)] {
            // A failed build is answered with its own text, and the return keeps the empty `built`
            // from being dereferenced below.
            if (!built) return reply.answer(std::unexpected(built.error()));
            reply.answer(value_or_error(run_search(*planned, &*built)));
        });
    });
    // A refused request must be answered here, since the page would otherwise get no reply. When
    // the request is accepted, the answer is left to the callback, so the two paths do not both
    // reply.
    if (!asked) reply.answer(std::unexpected(std::string("failed to build the runner: the application is closing")));
}

}  // namespace

// For the name `foo` this gives "Command foo not found". Both failures in `invoke` that concern an
// unknown name use it, so the page sees the same text whether or not the payload parsed.
std::string not_found_text(std::string_view name) {
    std::string text = "Command ";
    text.append(name).append(" not found");
    return text;
}

// The span views a constant with static storage, so callers may keep it for as long as the program
// runs.
std::span<const std::string_view> command_names() { return kNames; }

// An empty optional means that no row has this name. A command that ran and failed is a filled
// optional holding an error, so callers must check the two levels separately.
std::optional<CommandAnswer> CommandTable::invoke_handler(std::string_view name, const json::Value& payload) const {
    for (const Command& command : kCommands) {
        if (command.name != name) continue;
        const CommandCall call(command.name, payload, app_, managed_);
        if (command.search == nullptr) return command.run(call);
        auto search = command.search(call);
        if (!search) return std::unexpected(std::move(search.error()));
        // Here the whole search is done on the calling thread, including getting a runner through
        // the cache. The overload with a reply exists for callers that should not wait for that.
        return value_or_error(run_search_here(*search, cache_of(builds_)));
    }
    return std::nullopt;
}

CommandAnswer CommandTable::invoke(std::string_view name, std::string_view payload_json) const {
    auto document = json::Document::parse(payload_json);
    if (!document) {
        // The name is checked before the parse error is reported: an unknown command with a broken
        // payload is answered as not found, and only a known one gets the invalid-args text.
        if (std::ranges::find(kNames, name) == kNames.end()) return std::unexpected(not_found_text(name));
        std::string text = "invalid args for command `";
        text.append(name).append("`: ").append(document.error());
        return std::unexpected(std::move(text));
    }
    // `document` must stay alive until the handler returns, because the call reads its arguments
    // from the document's root.
    auto answer = invoke_handler(name, document->root());
    if (!answer) return std::unexpected(not_found_text(name));
    return std::move(*answer);
}

void CommandTable::invoke(std::string_view name, std::string_view payload_json, const CallReply& reply) const {
    const auto row = std::ranges::find(kCommands, name, &Command::name);
    auto document = json::Document::parse(payload_json);
    // Only a search row with a readable payload continues past this line. The rest goes to the
    // other overload, which parses the payload again and writes the error texts, so both overloads
    // word a failure alike. The test against `end()` comes first because `row` may not be
    // dereferenced without it.
    if (row == kCommands.end() || row->search == nullptr || !document) return reply.answer(invoke(name, payload_json));
    auto search = row->search(CommandCall(row->name, document->root(), app_, managed_));
    if (!search) return reply.answer(std::unexpected(std::move(search.error())));
    // `document` ends with this function while the search may still be waiting for its runner, so
    // a plan must own what it read from the payload.
    search_with_reply(std::move(*search), reply, builds_);
}

}  // namespace quistal::commands
