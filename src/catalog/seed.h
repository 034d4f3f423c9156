// Writes the built-in model catalogue and the default settings into the catalogue.
//
// Runs on every start, on the initialisation connection, without a transaction: each statement
// commits on its own and a failure leaves the rows written before it. Providers and profiles
// are refreshed from the compiled-in catalogue; routes whose profiles are not built in are
// skipped; the two settings are only filled when missing, so a stored choice survives.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "catalog/sqlite.h"

namespace quistal::db {

[[nodiscard]] std::expected<void, std::string> seed_model_catalog(Connection& connection);

// The display name stored for a provider type ("Model Provider" for a type not known here).
[[nodiscard]] std::string_view provider_display_name(std::string_view provider_type);

}  // namespace quistal::db
