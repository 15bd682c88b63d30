// Concurrent use of one handle from many threads; run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <set>
#include <sstream>
#include <thread>

#include "engine_fixture.hpp"
#include "persistence/errors.hpp"
#include "persistence/session_repo.hpp"
#include "persistence/statement_log.hpp"
#include "persistence/user_repo.hpp"

namespace folio::persistence {
namespace {

using testing::Engine;
using testing::EngineFixture;

class ConcurrencyTest : public EngineFixture {};

// The twenty users differ in email and share only the name, so the name is what they collide on.
// One insert must win, and the other nineteen must report a unique violation, not a lock or busy
// error.
TEST_P(ConcurrencyTest, OneUserNameInsertedByTwentyThreadsAtOnce) {
  constexpr int kThreads = 20;
  // Holds each thread until the twentieth arrives, so the inserts overlap instead of following the
  // order in which the threads were started.
  std::barrier start(kThreads);
  // A thread writes only the slot of its own index, so no mutex is needed, and join() makes the
  // writes visible here. An empty slot means the insert succeeded.
  std::vector<std::optional<Error>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      model::User u;
      u.Username = "same";
      u.Email = "user" + std::to_string(i) + "@example.com";
      start.arrive_and_wait();
      auto r = repo::User.CreateUser(u);
      if (!r) results[static_cast<std::size_t>(i)] = r.error();
    });
  }
  for (auto& t : threads) t.join();

  int ok = 0;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    const auto& err = results[static_cast<std::size_t>(i)];
    if (!err) {
      ++ok;
      continue;
    }
    EXPECT_TRUE(IsUniqueViolation(*err)) << err->Text();
    // Nothing of a failed insert is left behind.
    EXPECT_FALSE(*repo::User.CheckEmailExists("user" + std::to_string(i) + "@example.com"));
  }
  EXPECT_EQ(ok, 1);
  auto rows = testing::Column(db(), "SELECT username FROM users");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, std::vector<std::string>{"same"});
}

// Transactions that meet at the write lock share a commit on SQLite: each keeps exactly what
// it alone would have kept, a body that fails after writing leaves nothing, and a unique
// violation in one body does not undo the others.
TEST_P(ConcurrencyTest, TransactionsAtOnceKeepEachOnesOutcome) {
  // With 24 threads, i % 3 splits the bodies into three groups of eight: 0 inserts "shared", 1
  // inserts and then fails, 2 inserts a name of its own. The table must end with nine names, the
  // eight from group 2 and one "shared".
  constexpr int kThreads = 24;
  std::barrier start(kThreads);
  std::vector<Result<void>> results(kThreads, Ok());
  std::vector<std::thread> threads;
  auto none = [](const RowReader&) { return Ok(); };
  const std::uint64_t writes_before = db().WriteGeneration();
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      results[static_cast<std::size_t>(i)] = db().Transaction([&](Executor& ex) -> Result<void> {
        // Every third body names the same user, so all but one of those violate the unique name.
        const std::string name = i % 3 == 0 ? "shared" : "user" + std::to_string(i);
        // The values follow the order of the placeholders: created_at, updated_at, username,
        // email. The other columns are literals in the statement.
        const Value p[] = {Value(db().Now()), Value(db().Now()), Value(name),
                           Value(name + "@example.com")};
        auto r = ex.Run(
            "INSERT INTO users (created_at, updated_at, username, nickname, avatar_url, email, "
            "gender, role, password) VALUES (?, ?, ?, '', '', ?, '', 'user', '')",
            p, none, std::source_location::current());
        // The violation is handed back as the body's own result, so the caller of this Transaction
        // sees it and the threads that may share its commit do not.
        if (!r) return std::move(r).error();
        if (i % 3 == 1) return Error("changed its mind");  // after writing
        return Ok();
      });
    });
  }
  for (auto& t : threads) t.join();

  // Built from the thread numbers alone, not from what the threads reported, except that a group 2
  // failure is flagged separately. A row left by group 1, such as "user4", would make the sets
  // differ.
  std::set<std::string> expected;
  int shared_ok = 0;
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    const Result<void>& r = results[static_cast<std::size_t>(i)];
    if (i % 3 == 1) {
      EXPECT_FALSE(r);
    } else if (i % 3 == 2) {
      EXPECT_TRUE(r) << r.error().Text();
      expected.insert("user" + std::to_string(i));
    } else if (r) {
      ++shared_ok;
    } else {
      EXPECT_TRUE(IsUniqueViolation(r.error())) << r.error().Text();
    }
  }
  EXPECT_EQ(shared_ok, 1);
  expected.insert("shared");
  auto rows = testing::Column(db(), "SELECT username FROM users");
  ASSERT_TRUE(rows);
  EXPECT_EQ(std::set<std::string>(rows->begin(), rows->end()), expected);
  // Only growth is checked, since the number of steps is not fixed when transactions can share a
  // commit.
  EXPECT_GT(db().WriteGeneration(), writes_before);
}

// Sixteen threads do fifteen rounds of a session write, a session read and a user read, which must
// leave 16 * 15 = 240 sessions and no more open connections than the engine's pool limit.
TEST_P(ConcurrencyTest, ManyThreadsShareThePool) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 15;
  model::User u;
  u.Username = "reader";
  u.Email = "reader@example.com";
  ASSERT_TRUE(repo::User.CreateUser(u));
  // The threads only count failures, and the main thread checks the total once after joining them.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // The dash keeps the keys distinct: thread 1 in round 11 gives "1-11" and thread 11 in
        // round 1 gives "11-1", which would both be "111" without it.
        std::string key = std::to_string(t);
        key += '-';
        key += std::to_string(i);
        if (!repo::Session.SaveSession(key)) ++failures;
        auto valid = repo::Session.IsSessionValid(key);
        if (!valid || !*valid) ++failures;
        auto got = repo::User.GetUserByID(u.ID);
        if (!got || got->Username != "reader") ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const std::size_t limit = sqlite() ? Database::kSqlitePoolSize : Database::kPostgresPoolSize;
  EXPECT_LE(db().pool().open_count(), limit);
  // Column reads text, so PostgreSQL's bigint count is cast, while SQLite converts the integer
  // itself.
  auto count = testing::Column(
      db(), sqlite() ? "SELECT count(*) FROM sessions" : "SELECT count(*)::text FROM sessions");
  ASSERT_TRUE(count);
  EXPECT_EQ((*count)[0], std::to_string(kThreads * kRounds));
}

INSTANTIATE_TEST_SUITE_P(Engines, ConcurrencyTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), testing::ParamName);

// Lines from many threads through the batching writer: each one whole, none lost or doubled.
TEST(StatementLogConcurrencyTest, BatchedLinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 2000;
  testing::CapturedOutput out;
  const auto here = std::source_location::current();
  {
    // The log is destroyed at the end of this block, before the output is read, so lines still
    // waiting in a batch when the threads finish are not missed.
    StatementLog log(out.fd(), std::chrono::microseconds{200});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          // Thread and line number make each statement unique, for example "SELECT 3_17", so a
          // lost or repeated line can be told from the text alone.
          log.Write(here, std::chrono::microseconds{1}, i,
                    "SELECT " + std::to_string(t) + "_" + std::to_string(i), nullptr);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::set<std::string> seen;
  std::istringstream lines(out.Contents());
  for (std::string line; std::getline(lines, line);) {
    // Searches from the right, so two lines run together yield only the last key and the set comes
    // out short at the end.
    const auto at = line.rfind("] SELECT ");
    ASSERT_NE(at, std::string::npos) << line;
    // The marker is nine characters long, so "] SELECT 3_17" leaves "3_17". insert() reports false
    // for a key already seen, which catches a doubled line.
    EXPECT_TRUE(seen.insert(line.substr(at + 9)).second) << line;
  }
  // All 8 * 2000 = 16000 keys must be there. Together with the duplicate check this means none was
  // lost.
  EXPECT_EQ(seen.size(), std::size_t{kThreads * kLines});
}

}  // namespace
}  // namespace folio::persistence
