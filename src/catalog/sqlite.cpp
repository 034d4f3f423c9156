#include "catalog/sqlite.h"

#include <sqlite3.h>

#include <climits>
#include <utility>

namespace quistal::db {
namespace {

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

std::string error_text(sqlite3* handle, int result_code) {
  if (handle != nullptr) return sqlite3_errmsg(handle);
  return sqlite3_errstr(result_code);
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

std::expected<void, std::string> Statement::bind(int index, const Param& value) {
  const int rc = std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return sqlite3_bind_null(stmt_, index);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return sqlite3_bind_int64(stmt_, index, v);
        } else if constexpr (std::is_same_v<V, double>) {
          return sqlite3_bind_double(stmt_, index, v);
        } else {
          // SQLITE_TRANSIENT: SQLite copies the text, so the caller's buffer may go away.
          // An empty view may carry a null pointer, which SQLite would bind as NULL; an
          // empty text must stay an empty text.
          return sqlite3_bind_text64(stmt_, index, v.empty() ? "" : v.data(), v.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
        }
      },
      value.value());
  if (rc != SQLITE_OK) return std::unexpected(error_text(db_, rc));
  return {};
}

std::expected<void, std::string> Statement::bind_all(std::initializer_list<Param> values) {
  const int expected_count = sqlite3_bind_parameter_count(stmt_);
  if (std::cmp_not_equal(values.size(), expected_count)) {
    return std::unexpected("wrong number of parameters: the statement takes " +
                           std::to_string(expected_count) + ", " +
                           std::to_string(values.size()) + " given");
  }
  int index = 1;
  for (const Param& value : values) {
    if (auto bound = bind(index++, value); !bound) return bound;
  }
  return {};
}

std::expected<bool, std::string> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Read the message before anything else can overwrite the connection's error state.
  std::string message = error_text(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(message));
}

std::expected<std::uint64_t, std::string> Statement::execute() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
  }
  return static_cast<std::uint64_t>(sqlite3_changes64(db_));
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::expected<int, std::string> Statement::column_type(int column, bool null_allowed, int wanted,
                                                       int widened) const {
  if (column < 0 || column >= sqlite3_data_count(stmt_)) {
    return std::unexpected("invalid column index: " + std::to_string(column));
  }
  const int type = sqlite3_column_type(stmt_, column);
  if (type == wanted || type == widened || (type == SQLITE_NULL && null_allowed)) return type;
  const char* name = sqlite3_column_name(stmt_, column);
  return std::unexpected(std::string("invalid column type ") + storage_class_name(type) +
                         " at index " + std::to_string(column) + ", name: " +
                         (name != nullptr ? name : ""));
}

std::expected<std::string, std::string> Statement::text(int column) const {
  auto type = column_type(column, false, SQLITE_TEXT, SQLITE_TEXT);
  if (!type) return std::unexpected(type.error());
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int size = sqlite3_column_bytes(stmt_, column);
  return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

std::expected<std::optional<std::string>, std::string> Statement::optional_text(
    int column) const {
  auto type = column_type(column, true, SQLITE_TEXT, SQLITE_TEXT);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(column);
  if (!value) return std::unexpected(value.error());
  return std::optional<std::string>(std::move(*value));
}

std::expected<std::int64_t, std::string> Statement::integer(int column) const {
  auto type = column_type(column, false, SQLITE_INTEGER, SQLITE_INTEGER);
  if (!type) return std::unexpected(type.error());
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::expected<std::optional<std::int64_t>, std::string> Statement::optional_integer(
    int column) const {
  auto type = column_type(column, true, SQLITE_INTEGER, SQLITE_INTEGER);
  if (!type) return std::unexpected(type.error());
  if (*type == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

std::expected<double, std::string> Statement::real(int column) const {
  auto type = column_type(column, false, SQLITE_FLOAT, SQLITE_INTEGER);
  if (!type) return std::unexpected(type.error());
  return sqlite3_column_double(stmt_, column);
}

// ---- Connection ----

std::expected<Connection, std::string> Connection::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // SQLite hands back a handle even when the open fails; owning it at once closes it on every
  // path below.
  Connection connection(raw);
  if (rc != SQLITE_OK) return std::unexpected(error_text(raw, rc));

  sqlite3_extended_result_codes(raw, 1);
  if (const int busy = sqlite3_busy_timeout(raw, kBusyTimeoutMs); busy != SQLITE_OK) {
    return std::unexpected(error_text(raw, busy));
  }
  // Set on the connection itself rather than through a pragma in some script, so that every
  // connection of the process enforces the declared references, not only the first one.
  int foreign_keys = 0;
  if (const int fk = sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &foreign_keys);
      fk != SQLITE_OK) {
    return std::unexpected(error_text(raw, fk));
  }
  if (foreign_keys != 1) return std::unexpected("foreign key enforcement could not be enabled");
  return connection;
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// sqlite3_close_v2 defers the close until the last statement is finalised, so destroying a
// connection before a stray statement cannot leak or crash.
Connection::~Connection() { sqlite3_close_v2(db_); }

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("statement too long");
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_text(db_, rc));
  }
  if (stmt == nullptr) return std::unexpected("empty statement");
  return Statement(db_, stmt);
}

std::expected<void, std::string> Connection::execute_batch(const std::string& script) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string text = message != nullptr ? message : error_text(db_, rc);
    sqlite3_free(message);
    return std::unexpected(std::move(text));
  }
  return {};
}

std::expected<std::uint64_t, std::string> Connection::execute(std::string_view sql,
                                                              std::initializer_list<Param> values) {
  auto statement = prepare(sql);
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind_all(values); !bound) return std::unexpected(bound.error());
  return statement->execute();
}

// ---- Transaction ----

std::expected<Transaction, std::string> Transaction::begin(Connection& connection) {
  if (auto begun = connection.execute_batch("BEGIN DEFERRED"); !begun) {
    return std::unexpected(begun.error());
  }
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // A failed rollback leaves nothing to do: the engine rolls back an open transaction when
  // the connection closes.
  if (connection_ != nullptr && sqlite3_get_autocommit(connection_->handle()) == 0) {
    (void)connection_->execute_batch("ROLLBACK");
  }
}

std::expected<void, std::string> Transaction::commit() {
  if (connection_ == nullptr) return std::unexpected("transaction already finished");
  auto committed = connection_->execute_batch("COMMIT");
  // On failure (for example a busy lock) the transaction stays open and the destructor rolls it
  // back.
  if (committed) connection_ = nullptr;
  return committed;
}

}  // namespace quistal::db
