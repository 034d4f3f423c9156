// A small RAII layer over SQLite for the catalogue: connections, prepared statements with
// numbered parameters, and deferred transactions.
//
// Every connection is opened the same way: read-write, created when absent, URI file names
// allowed, without a per-connection mutex, with extended result codes, a 5000 ms busy timeout
// and foreign-key enforcement; a connection on a file puts it in write-ahead-log mode (checked;
// the default `synchronous` is kept, so a commit is as durable as in the rollback journal), so
// that readers never wait for a committing writer. Failures are SQLite's own messages, carried
// unchanged; the few failures this layer detects itself (a wrong number of parameters, a column
// of an unexpected type) get plain texts of their own.
//
// Writers take turns: the connections of this process on one file share a fair write gate
// (catalog/write_gate.h). A connection takes its turn before a statement that may write or that
// opens a transaction (so a Transaction holds it from BEGIN), waiting behind the writers that
// asked before it, and gives it back once it holds no write any more (COMMIT, ROLLBACK, or the
// end of a single writing statement outside a transaction). A turn that does not come within the
// busy timeout fails with SQLite's busy text, "database is locked". A connection that is already
// reading when it first writes does not wait for a turn (the writer ahead of it could not commit
// past its read): it takes a free one or goes on under SQLite's locking alone, as a connection
// whose thread already holds the turn through another connection does. Readers never wait for
// the gate, nor for a writer's locks. Between processes, SQLite's file locking with the busy
// timeout still decides.
//
// Threads: a Connection, and the Statements and Transactions made from it, belong to one
// thread at a time (no per-connection mutex). Different threads open their own connections on
// the same file.
// Ownership: a Statement or Transaction borrows its Connection, which must outlive it.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quistal::db {

// How long a connection locked out by another one (or waiting for its write turn) retries before
// failing with SQLite's busy error.
inline constexpr int kBusyTimeoutMs = 5000;

namespace detail {
class WriteTurn;
}  // namespace detail

// The error text of a failed SQLite call on `handle`: SQLite's own message, unchanged and without
// prefix. Without a handle (an open that could not even allocate one) it is the generic text of
// `result_code`.
[[nodiscard]] std::string error_text(sqlite3* handle, int result_code);

// One value bound to a numbered parameter. Absent optionals bind NULL. Text is copied by SQLite
// when bound, so a Param may refer to a temporary that lives for the binding call.
class Param {
 public:
  Param(std::nullopt_t) {}
  Param(std::nullptr_t) {}
  template <typename Integer>
    requires(std::is_integral_v<Integer> && std::is_signed_v<Integer> &&
             !std::is_same_v<Integer, bool> && sizeof(Integer) <= sizeof(std::int64_t))
  Param(Integer value) : value_(static_cast<std::int64_t>(value)) {}
  // Unsigned values and flags would otherwise convert silently to double; unsigned counts go
  // through saturating_int64, flags are bound as 0 or 1 explicitly.
  template <typename Unsigned>
    requires(std::is_integral_v<Unsigned> &&
             (std::is_unsigned_v<Unsigned> || std::is_same_v<Unsigned, bool>))
  Param(Unsigned) = delete;
  Param(double value) : value_(value) {}
  Param(std::string_view text) : value_(text) {}
  Param(const std::string& text) : value_(std::string_view(text)) {}
  Param(const char* text) : value_(std::string_view(text)) {}
  Param(const std::optional<std::string>& text) {
    if (text) value_ = std::string_view(*text);
  }
  Param(const std::optional<std::int64_t>& value) {
    if (value) value_ = *value;
  }

  using Value = std::variant<std::monostate, std::int64_t, double, std::string_view>;
  [[nodiscard]] const Value& value() const { return value_; }

 private:
  Value value_;
};

// Unsigned counts are stored as signed 64-bit integers; values above the signed range are
// stored as its largest value instead of wrapping to negative numbers.
[[nodiscard]] constexpr std::int64_t saturating_int64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(INT64_MAX);
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

class Connection;

// A prepared statement. Parameters are numbered ?1, ?2, ... and bound by position.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds ?1..?N from `values`; the count must equal the statement's parameter count.
  [[nodiscard]] std::expected<void, std::string> bind_all(std::initializer_list<Param> values);
  [[nodiscard]] std::expected<void, std::string> bind(int index, const Param& value);

  // Advances to the next row: true when a row is available, false when the statement is done.
  [[nodiscard]] std::expected<bool, std::string> step();
  // Steps until done and answers the number of rows the statement changed.
  [[nodiscard]] std::expected<std::uint64_t, std::string> execute();
  // Makes the statement ready to run again; bindings are cleared.
  void reset();

  // Column readers for the current row. A NULL or a value of another storage class than the
  // reader expects is an error (optional readers accept NULL); integers widen to `real`.
  [[nodiscard]] std::expected<std::string, std::string> text(int column) const;
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_text(int column) const;
  [[nodiscard]] std::expected<std::int64_t, std::string> integer(int column) const;
  [[nodiscard]] std::expected<std::optional<std::int64_t>, std::string> optional_integer(
      int column) const;
  [[nodiscard]] std::expected<double, std::string> real(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<detail::WriteTurn> turn)
      : db_(db), stmt_(stmt), turn_(std::move(turn)) {}
  [[nodiscard]] std::expected<int, std::string> column_type(int column, bool null_allowed,
                                                            int wanted, int widened) const;
  // Finalizes the statement and gives back the write turn when nothing writes any more.
  void finalize();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<detail::WriteTurn> turn_;
};

// An open catalogue connection; closed when destroyed.
class Connection {
 public:
  // Opens (creating when absent) the database file at `path` with the connection settings above.
  [[nodiscard]] static std::expected<Connection, std::string> open(const std::string& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] std::expected<Statement, std::string> prepare(std::string_view sql);
  // Runs a script of several statements one after the other, outside any transaction of its own:
  // statements before a failing one stay applied.
  [[nodiscard]] std::expected<void, std::string> execute_batch(const std::string& script);
  // Prepares, binds and runs one statement; answers the number of rows it changed.
  [[nodiscard]] std::expected<std::uint64_t, std::string> execute(
      std::string_view sql, std::initializer_list<Param> values = {});

  [[nodiscard]] sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  // Closes the handle and gives back a write turn still held.
  void close();

  sqlite3* db_ = nullptr;
  std::shared_ptr<detail::WriteTurn> turn_;
};

// A deferred transaction ("BEGIN DEFERRED"), holding the connection's write turn from BEGIN to
// its end. It is rolled back when destroyed before `commit`, so an operation that fails halfway
// leaves nothing behind.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, std::string> begin(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  [[nodiscard]] std::expected<void, std::string> commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;
};

// Reads the columns of one row and keeps the first failure, so that a row mapping can read all
// its fields and check once:
//   ColumnReader row(statement);
//   Record record{.id = row.text(0), .note = row.optional_text(1)};
//   return row.finish(std::move(record));
// After a failure the readers answer empty values and `finish` answers the failure.
class ColumnReader {
 public:
  explicit ColumnReader(const Statement& statement) : statement_(statement) {}

  std::string text(int column) { return take(statement_.text(column)); }
  std::optional<std::string> optional_text(int column) {
    return take(statement_.optional_text(column));
  }
  std::int64_t integer(int column) { return take(statement_.integer(column)); }
  std::optional<std::int64_t> optional_integer(int column) {
    return take(statement_.optional_integer(column));
  }
  double real(int column) { return take(statement_.real(column)); }

  template <typename T>
  [[nodiscard]] std::expected<T, std::string> finish(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

 private:
  template <typename T>
  T take(std::expected<T, std::string> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T{};
  }

  const Statement& statement_;
  std::optional<std::string> error_;
};

// Steps `statement` to its end and maps every row with `map` (a callable taking the statement
// and answering std::expected<T, std::string>). The first failure discards the rows read so far.
template <typename Map>
[[nodiscard]] auto read_rows(Statement& statement, Map&& map)
    -> std::expected<std::vector<typename std::invoke_result_t<Map&, Statement&>::value_type>,
                     std::string> {
  using Row = typename std::invoke_result_t<Map&, Statement&>::value_type;
  std::vector<Row> rows;
  while (true) {
    auto has_row = statement.step();
    if (!has_row) return std::unexpected(has_row.error());
    if (!*has_row) return rows;
    auto row = map(statement);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
}

}  // namespace quistal::db
