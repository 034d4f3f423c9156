// A real catalogue in a fresh temporary data folder, and small helpers that write the rows the
// scanner, the thumbnail pass and the embedding run would write, so that tests can set up the
// states they need with plain SQL.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "catalog/ids.h"
#include "catalog/initialize.h"
#include "catalog/sqlite.h"

namespace quistal::db::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quistal-catalog-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Unwraps an expected value in a test, failing the test with the error text.
template <typename T>
T expect_ok(std::expected<T, std::string> result) {
  // Thrown so that GoogleTest reports the text and ends only the current test.
  if (!result) throw std::runtime_error("unexpected error: " + result.error());
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status_ = expect_ok(initialize(folder_.path() / "data"));
    db_ = expect_ok(Connection::open(status_.sqlite_path));
  }

  [[nodiscard]] const std::string& sqlite_path() const { return status_.sqlite_path; }
  Connection& db() { return *db_; }

  void exec(std::string_view sql, std::initializer_list<Param> values = {}) {
    auto done = db_->execute(sql, values);
    ASSERT_TRUE(done.has_value()) << done.error() << "\n  in: " << sql;
  }

  // The single text of a one-row, one-column query; none for NULL or no row.
  std::optional<std::string> text_of(std::string_view sql, std::initializer_list<Param> values = {}) {
    auto statement = expect_ok(db_->prepare(sql));
    expect_ok(statement.bind_all(values));
    if (!expect_ok(statement.step())) return std::nullopt;
    return expect_ok(statement.optional_text(0));
  }
  std::int64_t integer_of(std::string_view sql, std::initializer_list<Param> values = {}) {
    auto statement = expect_ok(db_->prepare(sql));
    expect_ok(statement.bind_all(values));
    EXPECT_TRUE(expect_ok(statement.step())) << sql;
    return expect_ok(statement.integer(0));
  }

  // A library row; `updated_at` may be given to fix the folder list order.
  void add_library(const std::string& id, const std::string& name, const std::string& root,
                   const std::string& status = "active",
                   const std::string& updated_at = "2024-01-01 00:00:00") {
    exec("INSERT INTO libraries (id, name, root_path, status, created_at, updated_at) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
         {id, name, root, status, updated_at});
  }

  // An asset row as the scanner writes it for a file it catalogues: first and last seen at
  // `seen_at`.
  void add_asset(const std::string& id, const std::string& file_name,
                 const std::optional<std::string>& extension = "jpg",
                 const std::string& seen_at = "2024-01-01 00:00:00",
                 const std::string& status = "discovered",
                 const std::optional<std::string>& partial_hash = std::nullopt) {
    exec("INSERT INTO assets (id, file_name, extension, partial_hash, first_seen_at, "
         "last_seen_at, status) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)",
         {id, file_name, extension, partial_hash, seen_at, status});
  }

  // A location row keyed as the scanner keys it; answers its id.
  std::string add_location(const std::string& asset_id, const std::string& library_id,
                           const std::string& path, bool current = true) {
    const std::string id = location_id(library_id, path);
    exec("INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, "
         "last_seen_at) VALUES (?1, ?2, ?3, ?4, ?5, '2024-01-01 00:00:00', '2024-01-01 00:00:00')",
         {id, asset_id, library_id, path, current ? 1 : 0});
    return id;
  }

  // The location upsert of the scanner for a file it finds again.
  void scanner_confirms(const std::string& asset_id, const std::string& library_id,
                        const std::string& path, Connection& connection) {
    auto done = connection.execute(
        "INSERT INTO asset_locations (id, asset_id, library_id, path, is_current, first_seen_at, "
        "last_seen_at) VALUES (?1, ?2, ?3, ?4, 1, datetime('now'), datetime('now')) "
        "ON CONFLICT(id) DO UPDATE SET path = excluded.path, is_current = 1, "
        "last_seen_at = datetime('now')",
        {location_id(library_id, path), asset_id, library_id, path});
    ASSERT_TRUE(done.has_value()) << done.error();
  }

  void add_thumbnail(const std::string& asset_id, const std::string& thumb_path,
                     const std::string& status = "ready") {
    exec("INSERT INTO thumbnails (asset_id, thumb_path, width, height, status, generated_at) "
         "VALUES (?1, ?2, 320, 240, ?3, datetime('now'))",
         {asset_id, thumb_path, status});
  }

  // An embedding row of a seeded profile.
  void add_embedding(const std::string& asset_id, const std::string& profile_id,
                     const std::string& status = "ready") {
    const std::string id = vector_store_id(asset_id, profile_id, "v", "image");
    exec("INSERT INTO embeddings (id, asset_id, vector_store_id, provider_id, model_profile_id, "
         "model_name, model_version, embedding_dim, modality, status) "
         "VALUES (?1, ?2, ?1, 'local_onnx', ?3, 'm', 'v', 4, 'image', ?4)",
         {id, asset_id, profile_id, status});
  }

  TempFolder folder_;
  models::DatabaseStatus status_;
  std::optional<Connection> db_;
};

}  // namespace quistal::db::testing
