// Asset listings: the catalogued images turned into the `Asset` records the page shows, newest
// first or in the rank order of a vector search, and the current path of one asset.
//
// An asset is listed once per current location in an active library, provided its own status is
// none of "deleted", "missing", "removed"; an asset at several current locations is listed once
// per location, each time with the same id.
//
// Operations given a catalogue path open their own connection (any thread); the others run on
// the caller's connection.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/sqlite.h"
#include "domain/library_records.h"

namespace quistal::db {

// The profile plain listings and recent views attribute their assets to.
inline constexpr std::string_view kPlainListingProfileId = "siglip2_base";

inline constexpr std::uint64_t kDefaultAssetListingLimit = 60;
inline constexpr std::uint64_t kMaxAssetListingLimit = 500;
// At most this many hits of a ranked listing are looked up.
inline constexpr std::size_t kMaxRankedHits = 500;

// One hit of a vector search: the asset and its score, best first in a list.
struct RankedAssetHit {
  std::string asset_id;
  float score = 0.0F;
};

// The kind of a file name: the first of chair, lamp, marble, wood, rug whose words occur
// anywhere in the Unicode-lower-cased name, else "room".
[[nodiscard]] std::string kind_from_file_name(std::string_view file_name);

// "discovered", followed by the lower-cased extension when there is one.
[[nodiscard]] std::vector<std::string> asset_tags(const std::optional<std::string>& extension);

// Full Unicode lower-casing, independent of the user's locale.
[[nodiscard]] std::string unicode_lower(std::string_view text);

// A LIKE pattern (for ESCAPE '\') that matches `text` as a literal substring: "\", "%" and "_"
// are escaped and the result is wrapped in "%".
[[nodiscard]] std::string literal_substring_pattern(std::string_view text);

// Listed assets, newest first. The limit defaults to 60 and is held to 1..500; the offset
// defaults to 0; a value beyond the signed 64-bit range counts as absent.
[[nodiscard]] std::expected<std::vector<models::Asset>, std::string> load_assets(
    const std::string& sqlite_path, std::optional<std::uint64_t> limit,
    std::optional<std::uint64_t> offset);

// Listed assets, the most recently catalogued first (the listing's order), `offset` rows skipped
// and at most `limit` given (both as the caller gives them). With a pattern, only rows whose
// lower-cased file name or path matches it with LIKE ... ESCAPE '\'; the pattern is used as given.
[[nodiscard]] std::expected<std::vector<models::Asset>, std::string> load_assets_from_connection(
    Connection& connection, std::uint64_t limit, std::uint64_t offset,
    const std::optional<std::string>& pattern);

// The statement `load_assets_from_connection` runs: ?1 the limit, ?2 the pattern or NULL, ?3 the
// offset; columns 0..4 make the `Asset`, 5 and 6 are the row's place in the listing's order
// (first_seen_at, location id). Given for the page reader and for checks of its query plan.
[[nodiscard]] std::string asset_listing_sql();

// The assets of the first 500 hits in hit order, each with its score and `profile_id`; hits
// whose asset is not listed are skipped.
[[nodiscard]] std::expected<std::vector<models::Asset>, std::string> load_assets_by_ranked_ids(
    const std::string& sqlite_path, std::span<const RankedAssetHit> hits,
    std::string_view profile_id);

// What the search filters look at of one listed asset.
struct ListedAsset {
  std::string id;
  std::string file_name;
  std::optional<std::string> extension;
};

// Every listed asset, once per current location (so an asset at two locations comes twice), in
// no particular order.
[[nodiscard]] std::expected<std::vector<ListedAsset>, std::string> load_listed_assets(
    const std::string& sqlite_path);

// The path of one current location of a listed asset; "asset path not found" otherwise.
[[nodiscard]] std::expected<std::string, std::string> load_asset_path(
    const std::string& sqlite_path, std::string_view asset_id);

}  // namespace quistal::db
