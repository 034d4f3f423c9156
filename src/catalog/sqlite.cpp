#include "catalog/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <climits>
#include <memory>
#include <utility>

#include "catalog/write_gate.h"

namespace quistal::db {
namespace {

bool starts_with_keyword(std::string_view sql, std::string_view keyword) {
  std::size_t start = 0;
  while (start < sql.size() && std::isspace(static_cast<unsigned char>(sql[start])) != 0) ++start;
  if (sql.size() - start < keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(sql[start + i])) != keyword[i]) return false;
  }
  const std::size_t end = start + keyword.size();
  return end == sql.size() ||
         (std::isalnum(static_cast<unsigned char>(sql[end])) == 0 && sql[end] != '_');
}

// BEGIN (of any kind) and a SAVEPOINT outside a transaction open one.
bool opens_transaction(sqlite3_stmt* statement) {
  const char* sql = sqlite3_sql(statement);
  if (sql == nullptr) return false;
  return starts_with_keyword(sql, "BEGIN") || starts_with_keyword(sql, "SAVEPOINT");
}

// Whether a statement of the connection that may write is still in progress; in autocommit mode
// its implicit transaction ends only with it.
bool write_in_progress(sqlite3* db) {
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(db, statement)) {
    if (sqlite3_stmt_busy(statement) != 0 && sqlite3_stmt_readonly(statement) == 0) return true;
  }
  return false;
}

// Whether the connection holds a read lock: a transaction is open or a statement is in progress.
bool reading(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) return true;
  for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement != nullptr;
       statement = sqlite3_next_stmt(db, statement)) {
    if (sqlite3_stmt_busy(statement) != 0) return true;
  }
  return false;
}

// Puts the connection's file in write-ahead-log mode and checks that it took: readers then go on
// while a writer commits, where the rollback journal locks every reader out of the commit. The
// mode is kept in the file, so for a file already in it this only confirms it; a file an older
// build left in the rollback journal is switched by its first connection.
std::expected<void, std::string> use_write_ahead_log(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &raw, nullptr);
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> statement(raw, sqlite3_finalize);
  if (rc != SQLITE_OK) return std::unexpected(error_text(db, rc));
  rc = sqlite3_step(raw);
  if (rc != SQLITE_ROW) return std::unexpected(error_text(db, rc));
  const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  const std::string mode = answer != nullptr ? answer : "";
  if (mode != "wal") {
    return std::unexpected(std::string("the catalogue could not be put in write-ahead-log mode") +
                           "; its journal mode is \"" + mode + "\"");
  }
  return {};
}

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

// ---- WriteTurn ----

namespace detail {

// One connection's place in its file's write gate: whether it holds the turn, taken before a
// statement that may write or opens a transaction and given back once nothing writes any more.
// Used on the connection's thread only; shared by the connection and its statements, so that a
// statement finalized after its connection closed finds it.
class WriteTurn {
 public:
  WriteTurn(sqlite3* db, std::shared_ptr<WriteGate> gate) : db_(db), gate_(std::move(gate)) {}
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;

  [[nodiscard]] std::expected<void, std::string> before_step(sqlite3_stmt* statement) {
    if (held_ || !gate_ || db_ == nullptr) return {};
    const bool writes = sqlite3_stmt_readonly(statement) == 0;
    if (!writes && !(sqlite3_get_autocommit(db_) != 0 && opens_transaction(statement))) return {};
    if (reading(db_)) {
      // Waiting here could wait for ever: the writer ahead cannot commit past this connection's
      // read lock. A free turn is taken; otherwise SQLite's locking decides, as it always did.
      held_ = gate_->try_acquire();
      return {};
    }
    switch (gate_->acquire(std::chrono::milliseconds(kBusyTimeoutMs))) {
      case WriteGate::Entry::kTaken:
        held_ = true;
        return {};
      case WriteGate::Entry::kHeldByThisThread:
        return {};
      case WriteGate::Entry::kTimedOut:
        break;
    }
    return std::unexpected(error_text(nullptr, SQLITE_BUSY));
  }

  // Gives the turn back once no transaction is open and no writing statement is in progress.
  void after_statement() {
    if (!held_ || db_ == nullptr) return;
    if (sqlite3_get_autocommit(db_) == 0 || write_in_progress(db_)) return;
    release();
  }

  // The connection is closed: whatever it held is given back.
  void closed() {
    db_ = nullptr;
    if (held_) release();
  }

 private:
  void release() {
    held_ = false;
    gate_->release();
  }

  sqlite3* db_;
  std::shared_ptr<WriteGate> gate_;
  bool held_ = false;
};

}  // namespace detail

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      turn_(std::move(other.turn_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    finalize();
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    turn_ = std::move(other.turn_);
  }
  return *this;
}

Statement::~Statement() { finalize(); }

void Statement::finalize() {
  sqlite3_finalize(std::exchange(stmt_, nullptr));
  if (turn_) turn_->after_statement();
}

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
  if (turn_) {
    if (auto entered = turn_->before_step(stmt_); !entered) return std::unexpected(entered.error());
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    if (turn_) turn_->after_statement();
    return false;
  }
  // Read the message before anything else can overwrite the connection's error state.
  std::string message = error_text(db_, rc);
  sqlite3_reset(stmt_);
  if (turn_) turn_->after_statement();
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
  if (turn_) turn_->after_statement();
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

  // A database without a file of its own (in memory, temporary) has no other connection to
  // share a log or a gate with.
  const char* file = sqlite3_db_filename(raw, "main");
  const bool has_file = file != nullptr && *file != '\0';
  if (has_file) {
    if (auto logged = use_write_ahead_log(raw); !logged) return std::unexpected(logged.error());
  }
  // The gate is found by the file itself, so connections that name it by different paths share
  // it.
  std::shared_ptr<WriteGate> gate;
  struct stat metadata {};
  if (has_file && ::stat(file, &metadata) == 0) {
    gate = WriteGate::for_file(metadata.st_dev, metadata.st_ino);
  }
  connection.turn_ = std::make_shared<detail::WriteTurn>(raw, std::move(gate));
  return connection;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), turn_(std::move(other.turn_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    turn_ = std::move(other.turn_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// sqlite3_close_v2 defers the close until the last statement is finalised, so destroying a
// connection before a stray statement cannot leak or crash. Closing rolls back an open
// transaction, so the turn is free again.
void Connection::close() {
  sqlite3_close_v2(std::exchange(db_, nullptr));
  if (auto turn = std::exchange(turn_, nullptr)) turn->closed();
}

std::expected<Statement, std::string> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("statement too long");
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error_text(db_, rc));
  }
  if (stmt == nullptr) return std::unexpected("empty statement");
  return Statement(db_, stmt, turn_);
}

// Each statement of the script runs as a Statement of its own, so that scripts take and give back
// the write turn like any other statement.
std::expected<void, std::string> Connection::execute_batch(const std::string& script) {
  const char* rest = script.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v2(db_, rest, -1, &stmt, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(error_text(db_, rc));
    }
    rest = tail;
    if (stmt == nullptr) continue;  // white space or a comment
    Statement statement(db_, stmt, turn_);
    if (auto done = statement.execute(); !done) return std::unexpected(done.error());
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
