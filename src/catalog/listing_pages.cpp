#include "catalog/listing_pages.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <utility>

#include "catalog/asset_rows.h"
#include "catalog/listings.h"
#include "catalog/sqlite.h"

namespace quistal::db {
namespace {

// Where the last page ended: the offset after it, its last row's place in the listing's order,
// and the catalogue's data_version while it was read.
struct PageEnd {
  std::uint64_t offset = 0;
  std::string first_seen_at;
  std::string asset_id;
  std::string location_id;
  std::int64_t data_version = 0;
};

struct KeptConnection {
  std::mutex mutex;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::optional<Connection> connection;
  std::optional<PageEnd> end;
  // Set once at exit: from then on no connection is kept.
  bool closed = false;
};

// Never destroyed: a command may still read while the process exits, and then reads on a
// connection of its own.
KeptConnection& kept() {
  static KeptConnection* const instance = new KeptConnection();
  return *instance;
}

std::optional<std::pair<dev_t, ino_t>> identity(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return std::pair{status.st_dev, status.st_ino};
}

std::expected<std::int64_t, std::string> data_version(Connection& connection) {
  auto statement = connection.prepare("PRAGMA data_version");
  if (!statement) return std::unexpected(statement.error());
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(std::string("no data_version"));
  return statement->integer(0);
}

struct Page {
  std::vector<models::Asset> assets;
  std::optional<PageEnd> end;  // the last row's place, when there is one
};

std::expected<Page, std::string> read_page(Statement& statement) {
  Page page;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto asset = asset_rows::read_asset(statement, 0.0F, kPlainListingProfileId);
    if (!asset) return std::unexpected(asset.error());
    auto first_seen_at = statement.text(5);
    if (!first_seen_at) return std::unexpected(first_seen_at.error());
    auto location_id = statement.text(6);
    if (!location_id) return std::unexpected(location_id.error());
    page.end = PageEnd{0, std::move(*first_seen_at), {}, std::move(*location_id), 0};
    page.assets.push_back(std::move(*asset));
  }
  if (page.end) page.end->asset_id = page.assets.back().id;
  return page;
}

std::expected<Page, std::string> page_at_offset(Connection& connection, std::uint64_t limit, std::uint64_t offset) {
  auto statement = connection.prepare(asset_listing_sql());
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({saturating_int64(limit), std::nullopt, saturating_int64(offset)});
      !bound) {
    return std::unexpected(bound.error());
  }
  return read_page(*statement);
}

std::expected<Page, std::string> page_after(Connection& connection, const PageEnd& after, std::uint64_t limit) {
  auto statement = connection.prepare(listing_page_after_row_sql());
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(
          {after.first_seen_at, after.asset_id, after.location_id, saturating_int64(limit)});
      !bound) {
    return std::unexpected(bound.error());
  }
  return read_page(*statement);
}

// The page on the kept connection, which is the catalogue's at `sqlite_path`.
std::expected<std::vector<models::Asset>, std::string> page_on_kept(KeptConnection& keeper, std::uint64_t limit,
                                                                    std::uint64_t offset) {
  Connection& connection = *keeper.connection;
  auto before = data_version(connection);
  if (!before) return std::unexpected(before.error());
  std::optional<PageEnd> end = std::exchange(keeper.end, std::nullopt);
  std::optional<Page> page;
  if (end && end->offset == offset && end->data_version == *before) {
    auto after_row = page_after(connection, *end, limit);
    if (!after_row) return std::unexpected(after_row.error());
    page = std::move(*after_row);
  }
  auto version = data_version(connection);
  if (!version) return std::unexpected(version.error());
  if (page && *version != *before) page.reset();  // a commit came between: the offset decides
  if (!page) {
    before = version;
    auto at_offset = page_at_offset(connection, limit, offset);
    if (!at_offset) return std::unexpected(at_offset.error());
    page = std::move(*at_offset);
    version = data_version(connection);
    if (!version) return std::unexpected(version.error());
  }
  // The place is kept only when the page was read from one unchanged catalogue.
  if (page->end && *version == *before) {
    page->end->offset = offset + page->assets.size();
    page->end->data_version = *version;
    keeper.end = std::move(page->end);
  }
  return std::move(page->assets);
}

}  // namespace

std::string listing_page_after_row_sql() {
  // The listing's order is first_seen_at descending, then asset id, then location id: the rows
  // after a row are those catalogued earlier, or at the same time with a larger asset id, or of
  // the same asset with a larger location id. The plain bound on first_seen_at lets SQLite start
  // its walk of the assets' index at the row instead of at the top.
  std::string sql = "SELECT ";
  sql += asset_rows::kListingColumns;
  sql += asset_rows::kListingPlaceColumns;
  sql += asset_rows::kListingFrom;
  sql += " AND a.first_seen_at <= ?1 AND (a.first_seen_at < ?1 OR a.id > ?2 OR (a.id = ?2 AND al.id > ?3))"
         " ORDER BY ";
  sql += asset_rows::kListingOrder;
  sql += " LIMIT ?4";
  return sql;
}

std::expected<std::vector<models::Asset>, std::string> load_listing_page(const std::string& sqlite_path,
                                                                         std::uint64_t limit, std::uint64_t offset) {
  KeptConnection& keeper = kept();
  std::unique_lock lock(keeper.mutex, std::try_to_lock);
  if (!lock.owns_lock() || keeper.closed) {
    auto connection = Connection::open(sqlite_path);
    if (!connection) return std::unexpected(connection.error());
    return load_assets_from_connection(*connection, limit, offset, std::nullopt);
  }
  const auto file = identity(sqlite_path);
  const bool same = keeper.connection && keeper.path == sqlite_path && file &&
                    std::pair{keeper.device, keeper.inode} == *file;
  if (!same) {
    // Another catalogue, or this one replaced or gone: nothing kept is of use.
    keeper.connection.reset();
    keeper.end.reset();
    auto connection = Connection::open(sqlite_path);
    if (!connection) return std::unexpected(connection.error());
    const auto opened = identity(sqlite_path);
    if (!opened) return load_assets_from_connection(*connection, limit, offset, std::nullopt);
    keeper.connection = std::move(*connection);
    keeper.path = sqlite_path;
    std::tie(keeper.device, keeper.inode) = *opened;
  }
  auto page = page_on_kept(keeper, limit, offset);
  // A failure leaves nothing kept, so the next call starts afresh.
  if (!page) keeper.connection.reset();
  return page;
}

void close_kept_listing_connection() {
  KeptConnection& keeper = kept();
  const std::lock_guard lock(keeper.mutex);
  keeper.closed = true;
  keeper.end.reset();
  keeper.connection.reset();
}

}  // namespace quistal::db
