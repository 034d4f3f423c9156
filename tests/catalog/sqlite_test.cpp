// The SQLite layer on real database files: connection settings, numbered parameters, SQLite's
// own error texts, and transactions that roll back unless committed.
#include "catalog/sqlite.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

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

  auto connection = expect_ok(Connection::open(path.native()));
  auto created = connection.execute_batch("CREATE TABLE t (x TEXT)");
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), "file is not a database");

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
