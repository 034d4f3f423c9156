// The catalogue schema as two ordered migrations.
//
// Each script runs as one batch; every table and index is created "IF NOT EXISTS" and each
// script ends by recording its own version, so script 1 can run on every start without changing
// an existing file. Pure data; any thread may call it.
#pragma once

#include <string>
#include <vector>

namespace quistal::db {

inline constexpr const char* kInitialMigration = "0001_initial";
inline constexpr const char* kOperationalTablesMigration = "0002_v1_operational_tables";

struct Migration {
  std::string version;
  std::string script;
};

// ("0001_initial", script 1), ("0002_v1_operational_tables", script 2), in this order.
[[nodiscard]] std::vector<Migration> migrations();

}  // namespace quistal::db
