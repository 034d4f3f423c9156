// `db::initialize` on real data folders: layout, migrations, seeding, the migration check, and
// bad input that must fail clearly without losing anything.
#include "catalog/initialize.h"

#include <gtest/gtest.h>

#include <fstream>

#include "catalog/schema.h"
#include "catalog/seed.h"
#include "catalog/settings.h"
#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using testing::CatalogTest;
using testing::expect_ok;
using testing::TempFolder;

// Compared as a whole vector, so both the names and their order count: a status listing the second
// migration first would fail. The same value is expected after a first start and after a rerun of
// script two, because the status reports what is applied and not what the latest start did.
const std::vector<std::string> kBothMigrations = {"0001_initial", "0002_v1_operational_tables"};

// Returns the first column of each row in the order SQLite delivers them, so a caller that
// compares with a list of several rows needs an ORDER BY. Tests that check several columns join
// them in SQL with '|' and wrap nullable ones in COALESCE, because in SQLite one NULL operand
// turns the whole concatenation into NULL.
std::vector<std::string> column_texts(Connection& db, const std::string& sql) {
  auto statement = expect_ok(db.prepare(sql));
  return expect_ok(read_rows(statement, [](Statement& row) { return row.text(0); }));
}

TEST(InitializeTest, CreatesTheDataFolderWithItsParentsAndItsThreeFolders) {
  TempFolder folder;
  // Neither "deep" nor "er" exists yet, so creating just the last folder of the path would fail
  // here.
  const auto data = folder.path() / "deep" / "er" / "app.quistal";
  const auto status = expect_ok(initialize(data));

  EXPECT_EQ(status.app_data_dir, data.native());
  EXPECT_EQ(status.sqlite_path, (data / "holvenirai.sqlite3").native());
  EXPECT_EQ(status.thumbnails_dir, (data / "thumbnails").native());
  EXPECT_EQ(status.models_dir, (data / "models").native());
  EXPECT_EQ(status.vector_store_dir, (data / "vectors").native());
  EXPECT_EQ(status.applied_migrations, kBothMigrations);
  for (const char* sub : {"thumbnails", "models", "vectors"}) {
    EXPECT_TRUE(std::filesystem::is_directory(data / sub)) << sub;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "holvenirai.sqlite3"));
  // The file's header records write-ahead logging (read and write versions 2), so every later
  // connection, of this process or another, reads without waiting for a committing writer.
  std::ifstream file(data / "holvenirai.sqlite3", std::ios::binary);
  // Zero-filled, so a file shorter than 20 bytes leaves bytes 18 and 19 at 0 and the checks fail
  // instead of reading stray memory. In a database with a rollback journal both bytes would be 1.
  char header[20] = {};
  file.read(header, sizeof header);
  EXPECT_EQ(header[18], 2);
  EXPECT_EQ(header[19], 2);
}

TEST(InitializeTest, ASecondStartKeepsTheFirstApplicationTimesAndAnswersTheSameVersions) {
  TempFolder folder;
  const auto first = expect_ok(initialize(folder.path()));
  auto db = expect_ok(Connection::open(first.sqlite_path));
  // A fixed time far in the past makes a rewritten row visible. Two starts within one second would
  // otherwise store the same text and hide the rewrite. The update commits by itself, so the
  // second start sees it although this connection stays open.
  expect_ok(db.execute("UPDATE schema_migrations SET applied_at = '2020-02-02 02:02:02'"));

  const auto second = expect_ok(initialize(folder.path()));
  EXPECT_EQ(second, first);
  EXPECT_EQ(column_texts(db, "SELECT applied_at FROM schema_migrations ORDER BY version"),
            (std::vector<std::string>{"2020-02-02 02:02:02", "2020-02-02 02:02:02"}));
}

TEST(InitializeTest, TheSchemaHoldsEveryTableAndIndex) {
  TempFolder folder;
  const auto status = expect_ok(initialize(folder.path()));
  auto db = expect_ok(Connection::open(status.sqlite_path));
  // The list is exact and sorted by SQLite's byte order, so a new table must be added at its
  // sorted place. SQLite's own tables are not filtered out: an AUTOINCREMENT column would add
  // sqlite_sequence, and a stored ANALYZE would add sqlite_stat1.
  EXPECT_EQ(column_texts(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"),
            (std::vector<std::string>{
                "asset_locations", "assets", "collection_assets", "collections", "embeddings",
                "error_items", "index_jobs", "libraries", "library_watch_events", "model_profiles",
                "model_providers", "model_routes", "recent_asset_views", "recent_searches",
                "schema_migrations", "settings", "thumbnails"}));
  // The name filter keeps out the sqlite_autoindex_ entries that SQLite makes for primary keys and
  // UNIQUE constraints. An index whose name lacks the idx_ prefix would go unnoticed here.
  EXPECT_EQ(column_texts(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND "
                             "name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{
                "idx_asset_locations_asset_id", "idx_asset_locations_listing",
                "idx_asset_locations_path", "idx_assets_listing", "idx_assets_partial_hash",
                "idx_embeddings_asset_model", "idx_error_items_status", "idx_jobs_status_priority",
                "idx_library_watch_events_status", "idx_model_profiles_provider",
                "idx_recent_asset_views_viewed", "idx_recent_searches_last_used"}));
  // Spot checks of declared types, defaults and nullability.
  EXPECT_EQ(column_texts(db, "SELECT type || '|' || \"notnull\" || '|' || COALESCE(dflt_value, '') "
                             "FROM pragma_table_info('index_jobs') WHERE name IN "
                             "('priority', 'attempts', 'asset_id') ORDER BY cid"),
            (std::vector<std::string>{"TEXT|0|", "REAL|1|0", "INTEGER|1|0"}));
  // The parts are type, not-null flag and default. "INTEGER|0|0" is therefore a nullable integer
  // whose default is 0, while "TEXT|0|" above is a nullable text column without a default.
  EXPECT_EQ(column_texts(db, "SELECT type || '|' || \"notnull\" || '|' || COALESCE(dflt_value, '') "
                             "FROM pragma_table_info('collection_assets') WHERE name = 'sort_order'"),
            (std::vector<std::string>{"INTEGER|0|0"}));
}

TEST(InitializeTest, AMissingSecondMigrationRowRunsScriptTwoAgainKeepingItsTables) {
  TempFolder folder;
  const auto status = expect_ok(initialize(folder.path()));
  auto db = expect_ok(Connection::open(status.sqlite_path));
  // This row is the witness: if the rerun dropped and recreated the table, it would be gone at the
  // end.
  expect_ok(db.execute(
      "INSERT INTO recent_searches (id, search_type, created_at, last_used_at) "
      "VALUES ('kept', 'text', '2024-01-01 00:00:00', '2024-01-01 00:00:00')"));
  // Just the record of the migration goes, its tables stay. The next start therefore runs the
  // script against tables that already exist, which works as long as its statements tolerate that.
  expect_ok(db.execute("DELETE FROM schema_migrations WHERE version = ?1",
                       {kOperationalTablesMigration}));

  EXPECT_EQ(expect_ok(initialize(folder.path())).applied_migrations, kBothMigrations);
  EXPECT_EQ(column_texts(db, "SELECT id FROM recent_searches"), std::vector<std::string>{"kept"});
}

TEST(InitializeTest, ACatalogueMadeBeforeTheLookupIndexesGainsThemOnTheNextStartKeepingItsRows) {
  TempFolder folder;
  const auto sqlite_path = folder.path() / "holvenirai.sqlite3";
  {
    // What the migrations alone made, before any lookup index existed.
    auto old = expect_ok(Connection::open(sqlite_path.native()));
    // Running the scripts directly bypasses initialize, so whatever it adds outside the migrations
    // is absent from this catalogue. The row is inserted before the indexes exist, so they have to
    // be built over existing data.
    for (const Migration& migration : migrations()) expect_ok(old.execute_batch(migration.script));
    expect_ok(old.execute("INSERT INTO assets (id, file_name, first_seen_at, last_seen_at, status) "
                          "VALUES ('kept', 'kept.jpg', 'then', 'then', 'discovered')"));
  }
  const auto lookup_indexes = [](Connection& db) {
    return column_texts(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND name IN "
                            "('idx_assets_partial_hash', 'idx_assets_listing', "
                            "'idx_asset_locations_listing') ORDER BY name");
  };
  auto db = expect_ok(Connection::open(sqlite_path.native()));
  // Guards the premise. If a migration script itself came to create one of these indexes, the test
  // would stop here instead of passing without having shown anything.
  ASSERT_TRUE(lookup_indexes(db).empty());

  expect_ok(initialize(folder.path()));
  EXPECT_EQ(lookup_indexes(db), (std::vector<std::string>{"idx_asset_locations_listing",
                                                          "idx_assets_listing",
                                                          "idx_assets_partial_hash"}));
  // INDEXED BY makes SQLite reject the statement when the index is missing or can't serve the
  // query, so a full table scan can't stand in for it. Finding 'kept' through the index shows that
  // the older row was indexed too.
  EXPECT_EQ(column_texts(db, "SELECT id FROM assets INDEXED BY idx_assets_listing "
                             "ORDER BY first_seen_at DESC, id"),
            std::vector<std::string>{"kept"});
}

TEST(InitializeTest, AMigrationThatRecordsNothingFailsTheCheck) {
  TempFolder folder;
  const auto status = expect_ok(initialize(folder.path()));
  {
    auto db = expect_ok(Connection::open(status.sqlite_path));
    // Something (here a stray trigger) swallows the row that script 2 writes for itself.
    expect_ok(db.execute_batch(
        "DELETE FROM schema_migrations WHERE version = '0002_v1_operational_tables';"
        "CREATE TRIGGER swallow AFTER INSERT ON schema_migrations "
        "BEGIN DELETE FROM schema_migrations WHERE version = NEW.version; END;"));
  }
  // The row of the first migration was never deleted, so the second is the one found missing and
  // named. Script two itself runs without an error; the failure comes from looking for its row
  // afterwards.
  auto again = initialize(folder.path());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "migration 0002_v1_operational_tables was not applied");
}

TEST(InitializeTest, ForeignKeysHoldOnEveryLaterConnection) {
  TempFolder folder;
  const auto status = expect_ok(initialize(folder.path()));
  // SQLite keeps foreign key enforcement per connection and does not store it in the file, so
  // having it on during initialize would not help here. Opening the connection has to switch it on
  // again.
  auto db = expect_ok(Connection::open(status.sqlite_path));
  expect_ok(db.execute("INSERT INTO assets (id, file_name, first_seen_at, last_seen_at, status) "
                       "VALUES ('a', 'a.jpg', 'now', 'now', 'discovered')"));
  // Asset 'a' was just inserted and 'siglip2_base' is a seeded profile, so those two references
  // hold. 'not_a_provider' matches no seeded provider and is what trips the constraint.
  auto inserted = db.execute(
      "INSERT INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id, "
      "model_name, model_version, embedding_dim, modality, status) "
      "VALUES ('e', 'a', 'e', 'not_a_provider', 'siglip2_base', 'm', 'v', 4, 'image', 'ready')");
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error(), "FOREIGN KEY constraint failed");
}

TEST(InitializeTest, ADataFolderThatCannotBeCreatedFailsWithTheSystemsMessage) {
  TempFolder folder;
  const auto blocker = folder.path() / "file";
  std::ofstream(blocker) << "x";
  // The parent of the wanted folder is a regular file, so the system refuses to create anything
  // below it. The error is the bare system message, without the path.
  auto status = initialize(blocker / "data");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "Not a directory");

  // A file where the thumbnails folder belongs fails too, and nothing replaces it.
  const auto data = folder.path() / "data";
  // The data folder itself exists this time, which moves the failure one level down, to the first
  // of the subfolders.
  std::filesystem::create_directories(data);
  std::ofstream(data / "thumbnails") << "mine";
  auto blocked = initialize(data);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), "Not a directory");
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "thumbnails"));
  // Pins the order of work: the folders are made before the database is opened, so a blocked
  // folder leaves no half-made catalogue behind.
  EXPECT_FALSE(std::filesystem::exists(data / "holvenirai.sqlite3"));
}

TEST(InitializeTest, ACatalogueFileThatIsNotADatabaseFailsAndIsLeftAsItWas) {
  TempFolder folder;
  // The content must not be empty, since SQLite takes a file of zero bytes for a new, empty
  // database and would fill it. With 4096 bytes and no SQLite header, it reports the error on
  // first reading the file, not on opening it.
  const std::string junk(4096, 'J');
  std::ofstream(folder.path() / "holvenirai.sqlite3") << junk;
  auto status = initialize(folder.path());
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "file is not a database");
  std::ifstream in(folder.path() / "holvenirai.sqlite3");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), junk);
}

TEST(InitializeTest, ADataFolderWhosePathIsNotUtf8IsRefusedBeforeAnythingIsCreated) {
  TempFolder folder;
  // The byte 0xFF occurs nowhere in valid UTF-8, yet a POSIX path may contain it. The expected
  // message goes through path_text_lossy because the raw path could not be put into UTF-8 text
  // unchanged.
  const auto data = folder.path() / "d\xFF" "ta";
  auto status = initialize(data);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(),
            "application data folder is not valid UTF-8: " + path_text_lossy(data));
  EXPECT_FALSE(std::filesystem::exists(data));
}

// The first two tests read seeded rows without seeding anything, so they rely on CatalogTest
// handing over a catalogue that has been through seeding.
class SeedingTest : public CatalogTest {};

TEST_F(SeedingTest, WritesEveryBuiltInProfileWithItsProvider) {
  EXPECT_EQ(column_texts(db(), "SELECT id FROM model_profiles ORDER BY id"),
            (std::vector<std::string>{"bge_vl_base", "chinese_clip_vit_b16", "marqo_ecommerce_b",
                                      "nomic_v15", "openclip_baseline", "qa_clip_vit_b16",
                                      "siglip2_base"}));
  EXPECT_EQ(column_texts(db(), "SELECT id || '|' || provider_type || '|' || display_name || '|' || "
                               "status || '|' || config_json FROM model_providers ORDER BY id"),
            (std::vector<std::string>{
                "local_onnx|local_onnx|Local ONNX|available|{}",
                "local_onnx_or_local_torch_spike|local_onnx_or_local_torch_spike|"
                "Local ONNX / Torch Spike|available|{}"}));
  // The flags is_downloaded and is_builtin are joined without a separator, so "01" means not
  // downloaded but built in. The unknown dimension is NULL and needs the COALESCE; without it the
  // whole text would be NULL.
  EXPECT_EQ(
      *text_of("SELECT provider_id || '|' || modalities || '|' || COALESCE(embedding_dim, 'null') "
               "|| '|' || is_downloaded || is_builtin || '|' || status FROM model_profiles "
               "WHERE id = 'bge_vl_base'"),
      "local_onnx_or_local_torch_spike|[\"text\",\"image\",\"image_text\"]|null|01|research");
  EXPECT_EQ(*text_of("SELECT modalities || '|' || embedding_dim || '|' || model_version "
                     "FROM model_profiles WHERE id = 'siglip2_base'"),
            "[\"text\",\"image\"]|768|base-patch16-224");
}

TEST_F(SeedingTest, WritesOnlyRoutesWhoseProfilesAreBuiltIn) {
  // The last part is the enabled flag: three routes start enabled and three disabled. Each profile
  // id shown, primary or fallback, is among the seven built-in profiles, and 'composed_retrieval'
  // has no fallback.
  EXPECT_EQ(column_texts(db(), "SELECT scenario || '|' || primary_profile_id || '|' || "
                               "COALESCE(fallback_profile_id, 'null') || '|' || enabled "
                               "FROM model_routes ORDER BY scenario"),
            (std::vector<std::string>{
                "chinese_enhancement|siglip2_base|chinese_clip_vit_b16|0",
                "composed_retrieval|bge_vl_base|null|0",
                "default_image_search|siglip2_base|nomic_v15|1",
                "default_text_search|siglip2_base|nomic_v15|1",
                "fast_indexing|nomic_v15|openclip_baseline|0",
                "product_search|siglip2_base|nomic_v15|1"}));
}

TEST_F(SeedingTest, ReseedingRefreshesTheCatalogueButKeepsStoredChoicesAndCreationTimes) {
  // One row gets both kinds of change: a display name that reseeding must overwrite, and a
  // creation time and download flag that it must keep.
  exec("UPDATE model_profiles SET display_name = 'stale', created_at = '2001-01-01 00:00:00', "
       "is_downloaded = 1 WHERE id = 'nomic_v15'");
  exec("UPDATE model_routes SET enabled = 0 WHERE scenario = 'default_text_search'");
  exec("DELETE FROM model_routes WHERE scenario = 'fast_indexing'");
  expect_ok(upsert_setting(db(), kSelectedDefaultProfileIdKey, "nomic_v15"));
  // One setting is given a value and the other removed, which separates the two cases: a stored
  // choice survives, an absent one gets its default, "cpu".
  exec("DELETE FROM settings WHERE key = ?1", {kSelectedRuntimeProviderIdKey});

  expect_ok(seed_model_catalog(db()));

  EXPECT_EQ(*text_of("SELECT display_name || '|' || created_at || '|' || is_downloaded "
                     "FROM model_profiles WHERE id = 'nomic_v15'"),
            "Fast Mode|2001-01-01 00:00:00|1");
  // A route's enabled flag counts as part of the catalogue and not as a stored choice, so the 0
  // written above is turned back to 1. The deleted route returns as well, which brings the count
  // back to six.
  EXPECT_EQ(integer_of("SELECT enabled FROM model_routes WHERE scenario = 'default_text_search'"),
            1);
  EXPECT_EQ(integer_of("SELECT COUNT(*) FROM model_routes"), 6);
  EXPECT_EQ(expect_ok(load_setting(db(), kSelectedDefaultProfileIdKey)), "nomic_v15");
  EXPECT_EQ(expect_ok(load_setting(db(), kSelectedRuntimeProviderIdKey)), "cpu");
}

TEST(ProviderDisplayNameTest, NamesEveryKnownTypeAndFallsBack) {
  EXPECT_EQ(provider_display_name("cloud_api"), "Cloud API");
  EXPECT_EQ(provider_display_name("local_onnx"), "Local ONNX");
  EXPECT_EQ(provider_display_name("local_torch"), "Local Torch");
  EXPECT_EQ(provider_display_name("local_onnx_or_local_torch_spike"), "Local ONNX / Torch Spike");
  // Matching is case-sensitive: "Local_ONNX" differs from a known type in case alone and still
  // gets the fallback name.
  EXPECT_EQ(provider_display_name("Local_ONNX"), "Model Provider");
}

}  // namespace
}  // namespace quistal::db
