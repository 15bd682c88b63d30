// A transaction whose COMMIT fails: the failure reaches the log, and the statement log does not
// claim rows that were rolled back.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <string>

#include "engine_fixture.hpp"

namespace folio::persistence::testing {
namespace {

class CommitFailureTest : public EngineFixture {
 protected:
  // The case below makes its own two tables, so the schema migration is left out and the fixture
  // only opens the database and installs the handle.
  bool Migrate() const override { return false; }

  Result<void> Exec(std::string_view sql) {
    auto rows = db().Run(
        sql, {}, [](const RowReader&) { return Ok(); }, std::source_location::current());
    if (!rows) return std::move(rows).error();
    return Ok();
  }
};

TEST_P(CommitFailureTest, IsLoggedAndItsRowsAreNotClaimed) {
  ASSERT_TRUE(Exec("CREATE TABLE parents (id INTEGER PRIMARY KEY)"));
  // PostgreSQL checks a deferred key at COMMIT; on SQLite a reader that holds the file keeps
  // COMMIT from taking it until the busy timeout.
  ASSERT_TRUE(Exec(sqlite() ? "CREATE TABLE children (id INTEGER PRIMARY KEY, parent_id INTEGER)"
                            : "CREATE TABLE children (id INTEGER PRIMARY KEY, parent_id INTEGER "
                              "REFERENCES parents (id) DEFERRABLE INITIALLY DEFERRED)"));
  // Stays null on PostgreSQL, where the deferred key alone makes COMMIT fail.
  sqlite3* reader = nullptr;
  if (sqlite()) {
    ASSERT_EQ(
        sqlite3_open_v2(test_db_->sqlite_path().c_str(), &reader, SQLITE_OPEN_READONLY, nullptr),
        SQLITE_OK);
    // BEGIN by itself takes no lock. The SELECT takes the shared lock, and the open transaction
    // keeps it after the statement has finished, until the connection is closed.
    ASSERT_EQ(
        sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM parents;", nullptr, nullptr, nullptr),
        SQLITE_OK);
  }
  // Drops the lines of the CREATE TABLE statements, so that the searches below see just the
  // failing transaction.
  log_.Clear();
  CapturedOutput errors;
  Result<void> done = Ok();
  {
    // The inner block ends the redirect before the expectations run, so their own messages do not
    // land in the captured text.
    Redirect to_file(STDERR_FILENO, errors);
    done = db().Transaction([](Executor& ex) -> Result<void> {
      // No parent 42 exists. PostgreSQL still accepts the INSERT because the key is deferred, so
      // the body returns Ok and the error can come only from COMMIT.
      Value params[] = {Value(std::int64_t{1}), Value(std::int64_t{42})};
      auto rows = ex.Run(
          "INSERT INTO children (id, parent_id) VALUES (?, ?)", params,
          [](const RowReader&) { return Ok(); }, std::source_location::current());
      if (!rows) return std::move(rows).error();
      return Ok();
    });
  }
  // Closing ends the read transaction. If it stayed open, the second transaction below would meet
  // the same lock at its own COMMIT.
  if (reader != nullptr) sqlite3_close_v2(reader);

  EXPECT_FALSE(done);
  EXPECT_NE(errors.Contents().find("commit failed"), std::string::npos) << errors.Contents();
  const std::string statements = log_.Contents();
  // The INSERT did affect one row when it ran, but that count must not be logged once the
  // transaction is undone. The COMMIT attempt itself still has to appear.
  EXPECT_EQ(statements.find("[rows:1] INSERT"), std::string::npos) << statements;
  EXPECT_NE(statements.find("rolled back ["), std::string::npos) << statements;
  EXPECT_NE(statements.find("] COMMIT"), std::string::npos) << statements;
  auto count = Column(db(), "SELECT CAST(count(*) AS TEXT) FROM children");
  ASSERT_TRUE(count) << count.error().Text();
  EXPECT_EQ(*count, std::vector<std::string>{"0"});

  // A transaction that commits still logs its rows.
  log_.Clear();
  // Runs on the same handle, which shows that it is usable after a failed COMMIT. It also proves
  // that "[rows:1] INSERT" is the form a kept row is logged in, without which the negative search
  // above could pass for the wrong reason.
  ASSERT_TRUE(db().Transaction([](Executor& ex) -> Result<void> {
    auto rows = ex.Run(
        "INSERT INTO parents (id) VALUES (7)", {}, [](const RowReader&) { return Ok(); },
        std::source_location::current());
    if (!rows) return std::move(rows).error();
    return Ok();
  }));
  EXPECT_NE(log_.Contents().find("[rows:1] INSERT INTO parents"), std::string::npos)
      << log_.Contents();
}

INSTANTIATE_TEST_SUITE_P(Engines, CommitFailureTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), ParamName);

}  // namespace
}  // namespace folio::persistence::testing
