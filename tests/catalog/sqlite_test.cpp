// The SQLite layer on real database files: connection settings, numbered parameters, SQLite's
// own error texts, and transactions that roll back unless committed.
#include "catalog/sqlite.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <utility>

#include "catalog_fixture.h"

namespace quistal::db {
namespace {

using testing::expect_ok;
using testing::TempFolder;

class SqliteLayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = expect_ok(Connection::open(path_));
    expect_ok(db_->execute_batch(
        "CREATE TABLE parent (id TEXT PRIMARY KEY);"
        "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT NOT NULL, n INTEGER, "
        "FOREIGN KEY (parent_id) REFERENCES parent(id));"
        "INSERT INTO parent VALUES ('p');"));
  }

  std::int64_t count(Connection& connection, std::string_view table) {
    auto statement = expect_ok(connection.prepare("SELECT COUNT(*) FROM " + std::string(table)));
    EXPECT_TRUE(expect_ok(statement.step()));
    return expect_ok(statement.integer(0));
  }

  TempFolder folder_;
  std::string path_ = (folder_.path() / "test.sqlite3").native();
  std::optional<Connection> db_;
};

TEST_F(SqliteLayerTest, EveryNewConnectionEnforcesForeignKeysWithoutAnyPragma) {
  auto fresh = expect_ok(Connection::open(path_));
  auto inserted = fresh.execute("INSERT INTO child (id, parent_id) VALUES ('c', 'nobody')");
  ASSERT_FALSE(inserted.has_value());
  EXPECT_EQ(inserted.error(), "FOREIGN KEY constraint failed");
  // Extended result codes are on: the code names the kind of constraint.
  EXPECT_EQ(sqlite3_errcode(fresh.handle()), SQLITE_CONSTRAINT_FOREIGNKEY);
}

TEST_F(SqliteLayerTest, ErrorTextsAreSqlitesOwnMessagesUnchanged) {
  auto missing = db_->prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "no such table: nowhere");

  auto duplicate = db_->execute("INSERT INTO parent VALUES (?1)", {"p"});
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(duplicate.error(), "UNIQUE constraint failed: parent.id");
}

TEST_F(SqliteLayerTest, ValuesAreBoundAsNumberedParametersAndNeverSpliced) {
  const std::string hostile = "x'); DROP TABLE parent; --";
  expect_ok(db_->execute("INSERT INTO parent VALUES (?1)", {hostile}));
  auto statement = expect_ok(db_->prepare("SELECT id FROM parent WHERE id = ?1"));
  expect_ok(statement.bind_all({hostile}));
  ASSERT_TRUE(expect_ok(statement.step()));
  EXPECT_EQ(expect_ok(statement.text(0)), hostile);
  EXPECT_EQ(count(*db_, "parent"), 2);

  // Parameters bind by number, so ?2 may come before ?1 in the text.
  expect_ok(db_->execute("INSERT INTO child (parent_id, id, n) VALUES (?2, ?1, ?3)",
                         {"c", "p", std::int64_t{7}}));
  EXPECT_EQ(count(*db_, "child"), 1);
}

TEST_F(SqliteLayerTest, AWrongNumberOfParametersIsAnErrorNotASilentNull) {
  auto statement = expect_ok(db_->prepare("SELECT ?1, ?2"));
  EXPECT_FALSE(statement.bind_all({"only one"}).has_value());
  EXPECT_FALSE(statement.bind_all({"a", "b", "c"}).has_value());
  EXPECT_TRUE(statement.bind_all({"a", std::nullopt}).has_value());
}

TEST_F(SqliteLayerTest, ColumnReadersRejectUnexpectedStorageClasses) {
  auto statement = expect_ok(db_->prepare("SELECT 'text', 42, NULL, 1.5"));
  ASSERT_TRUE(expect_ok(statement.step()));
  EXPECT_EQ(expect_ok(statement.text(0)), "text");
  EXPECT_FALSE(statement.integer(0).has_value());
  EXPECT_EQ(expect_ok(statement.integer(1)), 42);
  EXPECT_FALSE(statement.text(1).has_value());
  EXPECT_DOUBLE_EQ(expect_ok(statement.real(1)), 42.0);
  EXPECT_FALSE(statement.text(2).has_value());
  EXPECT_EQ(expect_ok(statement.optional_text(2)), std::nullopt);
  EXPECT_EQ(expect_ok(statement.optional_integer(2)), std::nullopt);
  EXPECT_DOUBLE_EQ(expect_ok(statement.real(3)), 1.5);
  auto out_of_range = statement.text(4);
  ASSERT_FALSE(out_of_range.has_value());
  EXPECT_EQ(out_of_range.error(), "invalid column index: 4");
}

TEST_F(SqliteLayerTest, TextWithEmbeddedNulAndNonAsciiRoundTrips) {
  const std::string text("a\0b \xE6\xA4\x85", 7);
  auto statement = expect_ok(db_->prepare("SELECT ?1"));
  expect_ok(statement.bind_all({std::string_view(text)}));
  ASSERT_TRUE(expect_ok(statement.step()));
  EXPECT_EQ(expect_ok(statement.text(0)), text);
}

TEST_F(SqliteLayerTest, AnEmptyViewBindsAsEmptyTextNotNull) {
  auto statement = expect_ok(db_->prepare("SELECT ?1 IS NULL, length(?1)"));
  expect_ok(statement.bind_all({std::string_view{}}));
  ASSERT_TRUE(expect_ok(statement.step()));
  EXPECT_EQ(expect_ok(statement.integer(0)), 0);
  EXPECT_EQ(expect_ok(statement.integer(1)), 0);
}

TEST_F(SqliteLayerTest, ATransactionDroppedBeforeCommitRollsBack) {
  {
    auto transaction = expect_ok(Transaction::begin(*db_));
    expect_ok(db_->execute("INSERT INTO parent VALUES ('q')"));
    EXPECT_EQ(count(*db_, "parent"), 2);
  }
  EXPECT_EQ(count(*db_, "parent"), 1);
  {
    auto transaction = expect_ok(Transaction::begin(*db_));
    expect_ok(db_->execute("INSERT INTO parent VALUES ('q')"));
    expect_ok(transaction.commit());
  }
  auto other = expect_ok(Connection::open(path_));
  EXPECT_EQ(count(other, "parent"), 2);
}

TEST_F(SqliteLayerTest, TransactionsAreDeferredSoBeginTakesNoLock) {
  auto other = expect_ok(Connection::open(path_));
  auto writer = expect_ok(Transaction::begin(other));
  expect_ok(other.execute("INSERT INTO parent VALUES ('w')"));
  // A deferred BEGIN on the first connection succeeds at once while the other one writes; an
  // immediate one would wait for the lock.
  auto reader = expect_ok(Transaction::begin(*db_));
  EXPECT_EQ(count(*db_, "parent"), 1);
}

TEST_F(SqliteLayerTest, AWriterLockedOutRetriesUntilTheLockIsReleased) {
  auto other = expect_ok(Connection::open(path_));
  auto holder = std::make_optional(expect_ok(Transaction::begin(other)));
  expect_ok(other.execute("INSERT INTO parent VALUES ('held')"));

  // Without the busy timeout the insert below would fail at once with "database is locked".
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expect_ok(holder->commit());
  });
  auto inserted = db_->execute("INSERT INTO parent VALUES ('waited')");
  releaser.join();
  ASSERT_TRUE(inserted.has_value()) << inserted.error();
  EXPECT_EQ(count(*db_, "parent"), 3);
}

// Writers on other threads take turns with the connection of a test: a writer thread holds
// transactions of its own while the test writes.
class WriteTurnTest : public SqliteLayerTest {
 protected:
  // Begins a transaction on a new connection on another thread, writes in it, and answers once
  // it holds the write lock; the transaction commits when `release` is called.
  void hold_write_lock() {
    std::promise<void> holding;
    auto held = holding.get_future();
    holder_ = std::thread([this, holding = std::move(holding)]() mutable {
      auto connection = expect_ok(Connection::open(path_));
      auto transaction = expect_ok(Transaction::begin(connection));
      expect_ok(connection.execute("INSERT INTO parent VALUES ('held')"));
      holding.set_value();
      release_.get_future().wait();
      holder_commit_ = transaction.commit();
    });
    held.wait();
  }
  void release() {
    release_.set_value();
    holder_.join();
  }
  void TearDown() override {
    if (holder_.joinable()) release();
  }

  std::thread holder_;
  std::promise<void> release_;
  std::expected<void, std::string> holder_commit_ = std::unexpected("not run");
};

TEST_F(WriteTurnTest, AWriterThatBeginsAgainRightAfterEachCommitCannotStarveAnother) {
  // The other thread writes in batches back to back, as a scan does; each write of this thread
  // waits for at most the batch under way and the one it asked behind, never for a stream of
  // them (SQLite's busy wait alone would let the batches win nearly every time).
  std::atomic<bool> stop = false;
  std::atomic<int> batches = 0;
  std::promise<void> started;
  std::thread batcher([&] {
    auto connection = expect_ok(Connection::open(path_));
    for (int n = 0; !stop; ++n) {
      auto transaction = expect_ok(Transaction::begin(connection));
      expect_ok(connection.execute("INSERT INTO child VALUES (?1, 'p', 0)", {"c" + std::to_string(n)}));
      if (n == 0) started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the batch's other work
      expect_ok(transaction.commit());
      ++batches;
    }
  });
  started.get_future().wait();
  for (int i = 0; i < 10; ++i) {
    const int before = batches;
    auto written = db_->execute("INSERT INTO parent VALUES (?1)", {"w" + std::to_string(i)});
    const int passed = batches - before;
    if (!written) {
      ADD_FAILURE() << "write " << i << ": " << written.error();
      break;
    }
    // The batch under way, the one asked before this write, and one begun while the counter
    // was read.
    EXPECT_LE(passed, 3) << "write " << i;
  }
  stop = true;
  batcher.join();
  EXPECT_EQ(count(*db_, "parent"), 11);
}

TEST_F(WriteTurnTest, ATransactionThatReadsBeforeItWritesWaitsForItsTurnWhateverPathNamesTheFile) {
  // Without a turn, its read lock could not be raised to a write lock while the other thread
  // writes: SQLite answers "database is locked" at once instead of waiting.
  std::filesystem::create_directory_symlink(folder_.path(), folder_.path() / "alias");
  const std::string alias = (folder_.path() / "alias" / "test.sqlite3").native();
  for (const std::string& name : {path_, alias, "file:" + path_ + "?cache=private"}) {
    SCOPED_TRACE(name);
    hold_write_lock();
    auto connection = expect_ok(Connection::open(name));
    std::thread releaser([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      release();
    });
    auto transaction = expect_ok(Transaction::begin(connection));
    const std::int64_t parents = count(connection, "parent");
    auto written = connection.execute("INSERT INTO parent VALUES (?1)", {"after " + std::to_string(parents)});
    releaser.join();
    ASSERT_TRUE(written.has_value()) << written.error();
    expect_ok(transaction.commit());
    ASSERT_TRUE(holder_commit_.has_value()) << holder_commit_.error();
    expect_ok(connection.execute("DELETE FROM parent WHERE id <> 'p'"));
    release_ = std::promise<void>();
  }
}

TEST_F(WriteTurnTest, AConnectionAlreadyReadingWhenItWritesDoesNotHoldUpTheWriterAhead) {
  // The holder commits while this connection reads. A connection that waited for the turn while
  // reading would keep its read going for as long as it waited, and its read began before that
  // commit, so it could never write on it anyway; instead its write is answered at once, as
  // SQLite alone answers it, and the holder's commit goes through.
  hold_write_lock();
  auto reading = expect_ok(db_->prepare("SELECT id FROM parent"));
  ASSERT_TRUE(expect_ok(reading.step()));
  release_.set_value();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the holder is in its commit
  auto written = db_->execute("INSERT INTO parent VALUES ('late')");
  reading.reset();
  holder_.join();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "database is locked");
  ASSERT_TRUE(holder_commit_.has_value()) << holder_commit_.error();
  EXPECT_EQ(count(*db_, "parent"), 2);
}

std::string journal_mode(Connection& connection) {
  auto statement = expect_ok(connection.prepare("PRAGMA journal_mode"));
  EXPECT_TRUE(expect_ok(statement.step()));
  return expect_ok(statement.text(0));
}

// Readers go on while another connection writes and commits: in the rollback journal a writer
// that holds the exclusive lock (as every commit does) locks every reader out, and a reader
// whose busy wait runs out fails with "database is locked".
TEST_F(SqliteLayerTest, AReaderNeverWaitsForAWriterThatHoldsItsCommitLock) {
  EXPECT_EQ(journal_mode(*db_), "wal");
  auto writer = expect_ok(Connection::open(path_));
  expect_ok(writer.execute_batch("BEGIN EXCLUSIVE"));
  expect_ok(writer.execute("INSERT INTO parent VALUES ('uncommitted')"));

  auto reader = expect_ok(Connection::open(path_));
  ASSERT_EQ(sqlite3_busy_timeout(reader.handle(), 0), SQLITE_OK);  // no waiting at all
  auto read = reader.prepare("SELECT COUNT(*) FROM parent");
  ASSERT_TRUE(read.has_value()) << read.error();
  auto row = read->step();
  ASSERT_TRUE(row.has_value()) << row.error();
  EXPECT_EQ(expect_ok(read->integer(0)), 1);  // the last committed state
  read->reset();
  expect_ok(writer.execute_batch("COMMIT"));
  EXPECT_EQ(count(reader, "parent"), 2);
}

TEST_F(SqliteLayerTest, ReadsNeverFailWhileAnotherThreadCommitsInALoop) {
  std::atomic<bool> stop = false;
  std::atomic<int> commits = 0;
  std::thread writer_thread([&] {
    auto writer = expect_ok(Connection::open(path_));
    for (int n = 0; !stop; ++n) {
      auto transaction = expect_ok(Transaction::begin(writer));
      for (int row = 0; row < 50; ++row) {
        expect_ok(writer.execute("INSERT INTO child VALUES (?1, 'p', ?2)",
                                 {std::to_string(n) + "/" + std::to_string(row), row}));
      }
      expect_ok(transaction.commit());
      ++commits;
    }
  });
  auto reader = expect_ok(Connection::open(path_));
  ASSERT_EQ(sqlite3_busy_timeout(reader.handle(), 1), SQLITE_OK);
  while (commits < 1) std::this_thread::yield();
  int failures = 0;
  std::string last_failure;
  std::int64_t last_seen = 0;
  for (int i = 0; i < 400 || commits < 20; ++i) {
    auto read = expect_ok(reader.prepare("SELECT COUNT(*) FROM child"));
    auto row = read.step();
    if (!row) {
      ++failures;
      last_failure = row.error();
      continue;
    }
    const std::int64_t seen = expect_ok(read.integer(0));
    EXPECT_EQ(seen % 50, 0) << "a read saw half a transaction";
    EXPECT_GE(seen, last_seen);
    last_seen = seen;
  }
  stop = true;
  writer_thread.join();
  EXPECT_EQ(failures, 0) << last_failure;
}

TEST(SqliteJournalTest, AFileLeftInTheRollbackJournalIsSwitchedToTheWriteAheadLogWhenOpened) {
  TempFolder folder;
  const std::string path = (folder.path() / "old.sqlite3").native();
  {
    // As an older build left it: written in the rollback journal.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(raw, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('kept');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  auto connection = expect_ok(Connection::open(path));
  EXPECT_EQ(journal_mode(connection), "wal");
  auto statement = expect_ok(connection.prepare("SELECT x FROM t"));
  ASSERT_TRUE(expect_ok(statement.step()));
  EXPECT_EQ(expect_ok(statement.text(0)), "kept");
}

TEST(SqliteJournalTest, AFileThatCannotKeepAWriteAheadLogIsRefusedWithAClearMessage) {
  // Without file locks SQLite cannot share a log between connections and keeps the journal.
  TempFolder folder;
  const std::string path = (folder.path() / "unlocked.sqlite3").native();
  auto connection = Connection::open("file:" + path + "?vfs=unix-none");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(),
            "the catalogue could not be put in write-ahead-log mode; its journal mode is \"delete\"");
}

TEST_F(SqliteLayerTest, UriFileNamesAreInterpreted) {
  auto read_only = expect_ok(Connection::open("file:" + path_ + "?mode=ro"));
  auto written = read_only.execute("INSERT INTO parent VALUES ('r')");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "attempt to write a readonly database");
}

TEST(SqliteOpenTest, AFileThatIsNotADatabaseFailsWithSqlitesMessageAndStaysUntouched) {
  TempFolder folder;
  const auto path = folder.path() / "notes.sqlite3";
  const std::string content = "these are my notes, not a database\n";
  std::ofstream(path) << content;

  // Opening reads the file's header to set its journal mode, and fails there.
  auto connection = Connection::open(path.native());
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), "file is not a database");

  std::ifstream in(path);
  std::string read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read, content);
}

TEST(SqliteOpenTest, AFolderThatDoesNotExistCannotHoldTheFile) {
  TempFolder folder;
  auto connection = Connection::open((folder.path() / "absent" / "x.sqlite3").native());
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error(), "unable to open database file");
}

TEST(SqliteSaturationTest, CountsBeyondTheSignedRangeSaturate) {
  EXPECT_EQ(saturating_int64(5), 5);
  EXPECT_EQ(saturating_int64(std::uint64_t{1} << 63), INT64_MAX);
  EXPECT_EQ(saturating_int64(UINT64_MAX), INT64_MAX);
}

}  // namespace
}  // namespace quistal::db
