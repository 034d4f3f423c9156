/*
 * Turns catalogue rows into the records the page shows, and looks up ranked hits and single paths.
 * A plain listing enters through load_assets, which settles the limit and offset and passes them
 * to load_listing_page; that reader comes back here for the offset statement and for read_asset on
 * each row. Ranked hits go through read_asset too, but are fetched one id at a time. The SQL is
 * pieced together from fragments in asset_rows, so the column order there and the indexes used in
 * read_asset have to change together.
 */
#include "catalog/listings.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <utility>

#include "catalog/asset_rows.h"
#include "catalog/listing_pages.h"

namespace quistal::db {
namespace {

// Both words must be in lower case, since they are searched for in a name that has already been
// lowered.
struct KindRule {
  std::string_view first_word;
  std::string_view second_word;
  std::string_view kind;
};

// Checked in order; the first rule with a word in the name decides.
constexpr std::array<KindRule, 5> kKindRules = {{
    {"chair", "sofa", "chair"},
    {"lamp", "light", "lamp"},
    {"marble", "stone", "marble"},
    {"wood", "oak", "wood"},
    {"rug", "carpet", "rug"},
}};

// This runs before the limit is clamped, so an oversized limit of 2^63 becomes the default 60 and
// not the maximum 500. INT64_MAX itself still passes through.
std::uint64_t below_int64_or(std::optional<std::uint64_t> value, std::uint64_t fallback) {
  if (!value || *value > static_cast<std::uint64_t>(INT64_MAX)) return fallback;
  return *value;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString unicode =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return lowered;
}

namespace asset_rows {

std::expected<models::Asset, std::string> read_asset(const Statement& row, float match_score,
                                                     std::string_view profile_id) {
  // The single reads give plain values, so a column that cannot be read shows up only in finish,
  // which then answers the error instead of the asset.
  ColumnReader column(row);
  models::Asset asset{
      .id = column.text(0),
      .fileName = column.text(1),
      .kind = {},
      .tags = asset_tags(column.optional_text(2)),
      .matchScore = match_score,
      .path = column.text(3),
      .modelProfileId = std::string(profile_id),
      .thumbnailPath = column.optional_text(4),
  };
  asset.kind = kind_from_file_name(asset.fileName);
  return column.finish(std::move(asset));
}

}  // namespace asset_rows

std::string kind_from_file_name(std::string_view file_name) {
  const std::string lowered = unicode_lower(file_name);
  // A word counts anywhere in the name, and table order settles names that fit several rules:
  // "wooden_chair.png" is a chair because that rule stands before wood, while "drugstore.png" is a
  // rug.
  for (const KindRule& rule : kKindRules) {
    if (lowered.find(rule.first_word) != std::string::npos ||
        lowered.find(rule.second_word) != std::string::npos) {
      return std::string(rule.kind);
    }
  }
  return "room";
}

std::vector<std::string> asset_tags(const std::optional<std::string>& extension) {
  std::vector<std::string> tags{"discovered"};
  // "JPG" gives the tags "discovered" and "jpg"; a null or empty extension adds no second tag.
  if (extension && !extension->empty()) tags.push_back(unicode_lower(*extension));
  return tags;
}

std::string literal_substring_pattern(std::string_view text) {
  std::string pattern = "%";
  for (char c : text) {
    // The text 50%_a becomes %50\%\_a%. Going byte by byte is enough for UTF-8, because the bytes
    // of a multi-byte character never equal these ASCII signs. An empty text gives %%, which
    // matches any text.
    if (c == '\\' || c == '%' || c == '_') pattern += '\\';
    pattern += c;
  }
  pattern += '%';
  return pattern;
}

std::expected<std::vector<models::Asset>, std::string> load_assets(
    const std::string& sqlite_path, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> offset) {
  // A limit of 0 becomes 1 and 1000 becomes 500. The page reader relies on these values as they
  // are and does not clamp them again.
  const std::uint64_t rows =
      std::clamp<std::uint64_t>(below_int64_or(limit, kDefaultAssetListingLimit), 1,
                                kMaxAssetListingLimit);
  return load_listing_page(sqlite_path, rows, below_int64_or(offset, 0));
}

std::string asset_listing_sql() {
  std::string sql = "SELECT ";
  sql += asset_rows::kListingColumns;
  sql += asset_rows::kListingPlaceColumns;
  sql += asset_rows::kListingFrom;
  // The fragment starts with AND, so kListingFrom must already end inside a WHERE clause. The
  // outer parentheses keep the OR from bypassing its conditions, and a NULL pattern makes the
  // whole group true.
  sql +=
      " AND (?2 IS NULL OR lower(a.file_name) LIKE ?2 ESCAPE '\\' "
      "OR lower(al.path) LIKE ?2 ESCAPE '\\') ORDER BY ";
  sql += asset_rows::kListingOrder;
  sql += " LIMIT ?1 OFFSET ?3";
  return sql;
}

std::expected<std::vector<models::Asset>, std::string> load_assets_from_connection(
    Connection& connection, std::uint64_t limit, std::uint64_t offset,
    const std::optional<std::string>& pattern) {
  auto statement = connection.prepare(asset_listing_sql());
  if (!statement) return std::unexpected(statement.error());
  // The position in this list is the parameter number, so the pattern stays second even when it is
  // absent and is then bound as NULL.
  if (auto bound = statement->bind_all(
          {saturating_int64(limit), pattern, saturating_int64(offset)});
      !bound) {
    return std::unexpected(bound.error());
  }
  return read_rows(*statement, [](Statement& row) {
    return asset_rows::read_asset(row, 0.0F, kPlainListingProfileId);
  });
}

std::expected<std::vector<models::Asset>, std::string> load_assets_by_ranked_ids(
    const std::string& sqlite_path, std::span<const RankedAssetHit> hits,
    std::string_view profile_id) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  std::string sql = "SELECT ";
  sql += asset_rows::kColumns;
  sql += asset_rows::listed_from();
  sql += " AND a.id = ?1 LIMIT 1";
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());

  std::vector<models::Asset> assets;
  // One lookup per hit keeps the rank order, which a single query over all the ids would not. The
  // min is needed because first() requires a count no larger than the span.
  for (const RankedAssetHit& hit : hits.first(std::min(hits.size(), kMaxRankedHits))) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this must
    // come before bind_all.
    statement->reset();
    if (auto bound = statement->bind_all({hit.asset_id}); !bound) {
      return std::unexpected(bound.error());
    }
    auto found = statement->step();
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;  // gone, missing, or no longer in an active library
    auto asset = asset_rows::read_asset(*statement, hit.score, profile_id);
    if (!asset) return std::unexpected(asset.error());
    assets.push_back(std::move(*asset));
  }
  return assets;
}

std::expected<std::vector<ListedAsset>, std::string> load_listed_assets(
    const std::string& sqlite_path) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  std::string sql = "SELECT a.id, a.file_name, a.extension";
  sql += asset_rows::listed_from();
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  // The indexes belong to the short SELECT above and not to the shared column list, so read_asset
  // cannot be used here.
  return read_rows(*statement, [](Statement& row) {
    ColumnReader column(row);
    ListedAsset asset{
        .id = column.text(0), .file_name = column.text(1), .extension = column.optional_text(2)};
    return column.finish(std::move(asset));
  });
}

std::expected<std::string, std::string> load_asset_path(const std::string& sqlite_path,
                                                        std::string_view asset_id) {
  auto connection = Connection::open(sqlite_path);
  if (!connection) return std::unexpected(connection.error());
  std::string sql = "SELECT al.path";
  sql += asset_rows::listed_from();
  // An asset at several current locations matches several rows; without an ORDER BY, which of them
  // is answered is left to SQLite.
  sql += " AND a.id = ?1 LIMIT 1";
  auto statement = connection->prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all({asset_id}); !bound) return std::unexpected(bound.error());
  auto found = statement->step();
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected("asset path not found");
  return statement->text(0);
}

}  // namespace quistal::db
