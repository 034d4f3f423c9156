// The stored settings: the selected model profile and runtime provider, kept in the `settings`
// table as key and value texts.
//
// The operations given a connection run on the caller's; `load_runtime_settings` opens its own.
// Any thread, with a connection of its own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"
#include "domain/model_records.h"

namespace quistal::db {

inline constexpr const char* kSelectedDefaultProfileIdKey = "selected_default_profile_id";
inline constexpr const char* kSelectedRuntimeProviderIdKey = "selected_runtime_provider_id";

// The value stored under `key`; none when the key has no row.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> load_setting(
    Connection& connection, std::string_view key);

// Stores `value` under `key`, replacing an existing value; stamps `updated_at` now.
[[nodiscard]] std::expected<void, std::string> upsert_setting(Connection& connection,
                                                              std::string_view key,
                                                              std::string_view value);

// Stores `value` under `key` only when the key has no row yet; an existing value stays.
[[nodiscard]] std::expected<void, std::string> insert_setting_if_missing(Connection& connection,
                                                                         std::string_view key,
                                                                         std::string_view value);

// Stores the selected profile and provider in one transaction: either both are stored or, on
// any failure, neither.
[[nodiscard]] std::expected<void, std::string> store_runtime_settings(
    Connection& connection, const models::ModelRuntimeSettings& settings);

// The stored profile and provider of the catalogue at `sqlite_path`, each falling back to its
// default ("siglip2_base", "cpu") when absent. Stored values are answered unchanged, known to the
// model catalogue or not. A failed read of the profile stops before the provider is read.
[[nodiscard]] std::expected<models::ModelRuntimeSettings, std::string> load_runtime_settings(
    const std::string& sqlite_path);

}  // namespace quistal::db
