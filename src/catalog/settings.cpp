/*
 * Reads and writes key and value texts in the `settings` table, with two operations on top that
 * handle the selected profile and provider as a pair. The single-key writes are one statement each
 * and so join whatever transaction the caller has open. Storing the pair begins its own, and
 * loading it fills gaps with the compiled-in defaults.
 */
#include "catalog/settings.h"

#include "domain/model_catalog.h"

namespace quistal::db {

std::expected<std::optional<std::string>, std::string> load_setting(Connection& connection,
                                                                    std::string_view key) {
  auto statement = connection.prepare("SELECT value FROM settings WHERE key = ?1");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({key}); !bound) return std::unexpected(bound.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  // The query finished without a row: an absent key is a success with an empty value, kept apart
  // from a failed read.
  if (!*row) return std::optional<std::string>();
  auto value = statement->text(0);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

std::expected<void, std::string> upsert_setting(Connection& connection, std::string_view key,
                                                std::string_view value) {
  auto changed = connection.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now')) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = datetime('now')",
      {key, value});
  if (!changed) return std::unexpected(changed.error());
  return {};
}

std::expected<void, std::string> insert_setting_if_missing(Connection& connection,
                                                           std::string_view key,
                                                           std::string_view value) {
  // An existing key makes the insert change no row and still succeed; the change count is dropped,
  // so the caller does not learn which happened.
  auto changed = connection.execute(
      "INSERT OR IGNORE INTO settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))",
      {key, value});
  if (!changed) return std::unexpected(changed.error());
  return {};
}

std::expected<void, std::string> store_runtime_settings(Connection& connection,
                                                        const models::ModelRuntimeSettings& settings) {
  // SQLite refuses a BEGIN inside a transaction, so the caller must not have one open. If the
  // second write fails, leaving the function destroys this object uncommitted, which undoes the
  // first.
  auto transaction = Transaction::begin(connection);
  if (!transaction) return std::unexpected(transaction.error());
  if (auto stored = upsert_setting(connection, kSelectedDefaultProfileIdKey,
                                   settings.selectedDefaultProfileId);
      !stored) {
    return stored;
  }
  if (auto stored = upsert_setting(connection, kSelectedRuntimeProviderIdKey,
                                   settings.selectedRuntimeProviderId);
      !stored) {
    return stored;
  }
  return transaction->commit();
}

std::expected<models::ModelRuntimeSettings, std::string> load_runtime_settings(
    const std::string& sqlite_path) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  auto profile = load_setting(*connection, kSelectedDefaultProfileIdKey);
  if (!profile) return std::unexpected(profile.error());
  auto provider = load_setting(*connection, kSelectedRuntimeProviderIdKey);
  if (!provider) return std::unexpected(provider.error());
  // The defaults stand in for a missing row only; a stored empty text is answered as empty. A
  // catalogue without a `settings` table has already failed at the first read.
  return models::ModelRuntimeSettings{
      .selectedDefaultProfileId = profile->value_or(model_catalog::kDefaultProfileId),
      .selectedRuntimeProviderId = provider->value_or(model_catalog::kDefaultRuntimeProviderId),
  };
}

}  // namespace quistal::db
