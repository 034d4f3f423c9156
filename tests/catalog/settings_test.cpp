// Stored settings: reads, writes, and the runtime settings with their defaults.
#include "catalog/settings.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using testing::expect_ok;

// Checks single settings through the fixture's connection, and the profile and provider pair
// through load_runtime_settings, which is given the database path instead. A key without a row
// falls back to its default, while a failed read is reported as an error.
class SettingsTest : public testing::CatalogTest {};

TEST_F(SettingsTest, AMissingKeyIsAbsentNotAnError) {
  // Two layers are checked: the read succeeds, and the value inside it is empty.
  EXPECT_EQ(expect_ok(load_setting(db(), "no_such_key")), std::nullopt);
}

TEST_F(SettingsTest, FirstStartSeedsBothDefaults) {
  EXPECT_EQ(expect_ok(load_setting(db(), kSelectedDefaultProfileIdKey)), "siglip2_base");
  EXPECT_EQ(expect_ok(load_setting(db(), kSelectedRuntimeProviderIdKey)), "cpu");
}

TEST_F(SettingsTest, UpsertReplacesAndStampsWhileInsertIfMissingKeepsTheValue) {
  // An old stamp on the seeded rows makes the upsert's new stamp certain to differ.
  exec("UPDATE settings SET updated_at = '2000-01-01 00:00:00'");
  expect_ok(upsert_setting(db(), kSelectedDefaultProfileIdKey, "nomic_v15"));
  EXPECT_EQ(expect_ok(load_setting(db(), kSelectedDefaultProfileIdKey)), "nomic_v15");
  EXPECT_NE(*text_of("SELECT updated_at FROM settings WHERE key = ?1",
                     {kSelectedDefaultProfileIdKey}),
            "2000-01-01 00:00:00");

  // Seeding a default must not undo a stored choice, so the insert succeeds without changing the
  // row.
  expect_ok(insert_setting_if_missing(db(), kSelectedDefaultProfileIdKey, "siglip2_base"));
  EXPECT_EQ(expect_ok(load_setting(db(), kSelectedDefaultProfileIdKey)), "nomic_v15");
  expect_ok(insert_setting_if_missing(db(), "fresh", "value"));
  EXPECT_EQ(expect_ok(load_setting(db(), "fresh")), "value");
}

TEST_F(SettingsTest, RuntimeSettingsFallBackPerKeyAndPassStoredValuesThroughUnchecked) {
  // Removes the seeded rows, so the values below can only come from the loader's own defaults.
  exec("DELETE FROM settings");
  EXPECT_EQ(expect_ok(load_runtime_settings(sqlite_path())),
            (models::ModelRuntimeSettings{"siglip2_base", "cpu"}));

  // Only the provider has a row now: the profile still falls back, and the unknown provider name
  // is returned as stored.
  expect_ok(upsert_setting(db(), kSelectedRuntimeProviderIdKey, "not-a-provider"));
  EXPECT_EQ(expect_ok(load_runtime_settings(sqlite_path())),
            (models::ModelRuntimeSettings{"siglip2_base", "not-a-provider"}));
}

TEST_F(SettingsTest, StoringRuntimeSettingsWritesBothOrNeither) {
  // Both rows exist at this point, so the next store updates them and reaches the BEFORE UPDATE
  // trigger.
  expect_ok(store_runtime_settings(db(), {"nomic_v15", "cpu"}));
  EXPECT_EQ(expect_ok(load_runtime_settings(sqlite_path())),
            (models::ModelRuntimeSettings{"nomic_v15", "cpu"}));

  // The provider's write fails after the profile's has run.
  exec("CREATE TRIGGER refuse_provider BEFORE UPDATE ON settings "
       "WHEN NEW.key = 'selected_runtime_provider_id' "
       "BEGIN SELECT RAISE(ABORT, 'provider refused'); END");
  // The profile's new value is accepted before the provider is refused; without a rollback the
  // final read would give "clip_vit_b32" with "cpu".
  auto stored = store_runtime_settings(db(), {"clip_vit_b32", "coreml"});
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "provider refused");
  EXPECT_EQ(expect_ok(load_runtime_settings(sqlite_path())),
            (models::ModelRuntimeSettings{"nomic_v15", "cpu"}));
}

TEST_F(SettingsTest, ARuntimeSettingsReadFailureIsTheCataloguesText) {
  // A missing table is not treated like a missing key: the defaults must not hide a catalogue that
  // cannot be read.
  exec("DROP TABLE settings");
  auto settings = load_runtime_settings(sqlite_path());
  ASSERT_FALSE(settings.has_value());
  EXPECT_EQ(settings.error(), "no such table: settings");
}

}  // namespace
}  // namespace quistal::db
