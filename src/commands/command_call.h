// One call of the command table while it is being read: the argument keys of the call's JSON
// payload read by type, and the managed objects looked up by kind, each failing with the text
// the page receives.
//
// Argument failures are the invalid-args text: "invalid args `KEY` for command `NAME`: " and the
// reader's message, where a required key that is absent reads "command NAME missing required key
// KEY". An optional key that is absent or null is not given. A payload that is not an object has
// no keys. A missing managed object names its parameter key and the command.
//
// Threads: one call on one thread; the payload's document must outlive the call.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "commands/managed_objects.h"
#include "domain/app_handle.h"
#include "platform/json/json_reader.h"

namespace quistal::commands {

[[nodiscard]] std::string invalid_args_text(std::string_view command, std::string_view key,
                                            std::string_view message);
[[nodiscard]] std::string missing_key_text(std::string_view command, std::string_view key);
[[nodiscard]] std::string unmanaged_object_text(std::string_view command, std::string_view key,
                                                std::string_view type_name);

class CommandCall {
public:
    CommandCall(std::string_view command, const json::Value& payload, app::AppHandle& app,
                const ManagedObjects& managed)
        : command_(command), payload_(payload), app_(app), managed_(managed) {}

    // The value of a required key read by `reader` (json::Value -> std::expected<T, std::string>).
    template <typename Reader>
    auto required(std::string_view key, Reader reader) const -> std::invoke_result_t<Reader, const json::Value&> {
        const std::optional<json::Value> value = payload_.find(key);
        if (!value) return std::unexpected(invalid_args_text(command_, key, missing_key_text(command_, key)));
        return wrap(key, reader(*value));
    }

    // The value of an optional key, none when it is absent or null.
    template <typename Reader>
    auto optional(std::string_view key, Reader reader) const
        -> std::expected<std::optional<typename std::invoke_result_t<Reader, const json::Value&>::value_type>,
                         std::string> {
        using Value = typename std::invoke_result_t<Reader, const json::Value&>::value_type;
        const std::optional<json::Value> value = payload_.find(key);
        if (!value || value->is_null()) return std::optional<Value>();
        auto read = wrap(key, reader(*value));
        if (!read) return std::unexpected(std::move(read.error()));
        return std::optional<Value>(std::move(*read));
    }

    // Managed objects, by their parameter keys.
    [[nodiscard]] app::AppHandle& app() const { return app_; }
    [[nodiscard]] std::expected<state::AppState*, std::string> state() const;
    [[nodiscard]] std::expected<models::DatabaseStatus, std::string> database_status() const;
    [[nodiscard]] std::expected<indexing::IndexingControl, std::string> indexing_control() const;
    [[nodiscard]] std::expected<indexing::EmbeddingControl, std::string> embedding_control() const;

private:
    template <typename T>
    std::expected<T, std::string> wrap(std::string_view key, std::expected<T, std::string> read) const {
        if (!read) return std::unexpected(invalid_args_text(command_, key, read.error()));
        return read;
    }

    std::string_view command_;
    const json::Value& payload_;
    app::AppHandle& app_;
    const ManagedObjects& managed_;
};

}  // namespace quistal::commands
