/*
 * Writes the failure texts of a call and looks up its managed objects. Each accessor asks
 * `ManagedObjects` for one kind and turns a missing one into an error that names the command, the
 * parameter key and the type, so a table row can pass that text on unchanged.
 */
#include "commands/command_call.h"

namespace quistal::commands {

namespace {

// Takes the optional by value, so the object found can be moved into the answer rather than
// copied. `state` does not go through here because it gets a plain pointer and tests it for null.
template <typename T>
std::expected<T, std::string> present(std::optional<T> object, std::string_view command, std::string_view key,
                                      std::string_view type_name) {
    if (!object) return std::unexpected(unmanaged_object_text(command, key, type_name));
    return std::move(*object);
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view message) {
    std::string text = "invalid args `";
    text.append(key).append("` for command `").append(command).append("`: ").append(message);
    return text;
}

std::string missing_key_text(std::string_view command, std::string_view key) {
    std::string text = "command ";
    text.append(command).append(" missing required key ").append(key);
    return text;
}

std::string unmanaged_object_text(std::string_view command, std::string_view key, std::string_view type_name) {
    std::string text = "command ";
    text.append(command).append(" needs `").append(key).append("` (").append(type_name);
    text.append("), which is not under management");
    return text;
}

// On success the pointer is never null, so a caller that has checked the expected may dereference
// it directly.
std::expected<state::AppState*, std::string> CommandCall::state() const {
    state::AppState* state = managed_.app_state();
    if (state == nullptr) return std::unexpected(unmanaged_object_text(command_, "state", "AppState"));
    return state;
}

std::expected<models::DatabaseStatus, std::string> CommandCall::database_status() const {
    return present(managed_.database_status(), command_, "databaseStatus", "DatabaseStatus");
}

std::expected<indexing::IndexingControl, std::string> CommandCall::indexing_control() const {
    return present(managed_.indexing_control(), command_, "indexingControl", "IndexingControl");
}

std::expected<indexing::EmbeddingControl, std::string> CommandCall::embedding_control() const {
    return present(managed_.embedding_control(), command_, "embeddingControl", "EmbeddingControl");
}

}  // namespace quistal::commands
