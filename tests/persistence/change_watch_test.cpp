#include "persistence/change_watch.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>

#include "engine_fixture.hpp"

namespace folio::persistence::testing {
namespace {

class ChangeWatchTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ASSERT_TRUE(Exec(db(), "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)"));
    ASSERT_TRUE(Exec(db(), "INSERT INTO notes (id, body) VALUES (1, 'first')"));
    // A second handle on the same database stands for another process: its writes do not move
    // this handle's write generation.
    auto other = test_db_->Open(Settings());
    ASSERT_TRUE(other) << other.error().Text();
    other_ = std::move(*other);
  }

  static Result<void> Exec(Database& on, std::string_view sql) {
    auto rows = on.Run(
        sql, {}, [](const RowReader&) { return Ok(); }, std::source_location::current());
    if (!rows) return std::move(rows).error();
    return Ok();
  }

  std::uint64_t Epoch(TimePoint at) {
    auto mark = db().Changes().Current(at);
    EXPECT_TRUE(mark) << mark.error().Text();
    return mark ? mark->epoch : 0;
  }

  const TimePoint t0_ = std::chrono::system_clock::now();
  std::unique_ptr<Database> other_;
};

TEST_P(ChangeWatchTest, EpochMovesWithEveryWriteAndOnlyThen) {
  const auto later = t0_ + std::chrono::milliseconds(ChangeWatch::kDefaultCheckMs);
  struct Case {
    const char* name;
    std::function<Result<void>()> act;
    bool moves_at_once;  // else only once the check interval has passed (PostgreSQL)
    bool moves;
  };
  const Case cases[] = {
      {"nothing", [] { return Ok(); }, true, false},
      {"a read here", [&] { return Exec(db(), "SELECT body FROM notes"); }, true, false},
      {"a write here", [&] { return Exec(db(), "UPDATE notes SET body = 'here'"); }, true, true},
      {"a transaction here",
       [&] {
         return db().Transaction([](Executor& ex) -> Result<void> {
           auto rows = ex.Run(
               "INSERT INTO notes (id, body) VALUES (2, 'tx')", {},
               [](const RowReader&) { return Ok(); }, std::source_location::current());
           if (!rows) return std::move(rows).error();
           return Ok();
         });
       },
       true, true},
      {"a read elsewhere", [&] { return Exec(*other_, "SELECT body FROM notes"); }, true, false},
      {"a write elsewhere", [&] { return Exec(*other_, "UPDATE notes SET body = 'there'"); },
       sqlite(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settle on what the database holds now, at both times.
    Epoch(t0_);
    const std::uint64_t before = Epoch(later);
    ASSERT_EQ(Epoch(later), before);
    auto acted = c.act();
    ASSERT_TRUE(acted) << acted.error().Text();
    const std::uint64_t at_once = Epoch(later);
    EXPECT_EQ(at_once != before, c.moves && c.moves_at_once);
    const auto after_interval = later + std::chrono::milliseconds(ChangeWatch::kDefaultCheckMs);
    const bool moved = Epoch(after_interval) != before;
    // The WAL position is the whole server's: other tests' writes move it too.
    if (c.moves || sqlite()) {
      EXPECT_EQ(moved, c.moves);
    }
    // And it holds still once it has moved.
    const std::uint64_t settled = Epoch(after_interval);
    EXPECT_EQ(Epoch(after_interval), settled);
  }
}

TEST_P(ChangeWatchTest, EpochsOfTwoHandlesNeverMatch) {
  auto mine = db().Changes().Current(t0_);
  auto theirs = other_->Changes().Current(t0_);
  ASSERT_TRUE(mine && theirs);
  EXPECT_NE(mine->epoch, theirs->epoch);
}

// A file that another program switched to WAL mode keeps its change counter still; the watch
// then follows the log.
TEST_P(ChangeWatchTest, SqliteFileInWalModeFollowsItsLog) {
  if (!sqlite()) GTEST_SKIP() << "SQLite files only";
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(test_db_->sqlite_path().c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(outside, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
  const std::uint64_t before = Epoch(t0_);
  EXPECT_EQ(Epoch(t0_), before);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const std::uint64_t was = Epoch(t0_);
    ASSERT_EQ(
        sqlite3_exec(outside, "UPDATE notes SET body = body || 'x'", nullptr, nullptr, nullptr),
        SQLITE_OK);
    EXPECT_NE(Epoch(t0_), was);
  }
  sqlite3_close(outside);
}

INSTANTIATE_TEST_SUITE_P(Engines, ChangeWatchTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), ParamName);

}  // namespace
}  // namespace folio::persistence::testing
