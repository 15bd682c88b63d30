/*
 * Checks that the cached user look-up agrees with a direct query after writes from this process,
 * another thread, a second handle and a separate SQLite connection. The fixture creates two users
 * and opens the second handle on the same database. Tests first look a user up so that an answer
 * can be cached, then write, then compare both paths. A last test reads the statement log to see
 * whether a repeated look-up reached the database.
 */
#include "persistence/user_cache.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <thread>

#include "engine_fixture.hpp"
#include "persistence/errors.hpp"
#include "persistence/user_repo.hpp"

namespace folio::persistence {
namespace {

using testing::EngineFixture;

class UserCacheTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // A fatal assertion or skip in the base SetUp only returns from that function, so it must be
    // checked here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    ada_ = Created("ada");
    bob_ = Created("bob");
    auto other = test_db_->Open(Settings());
    ASSERT_TRUE(other) << other.error().Text();
    other_ = std::move(*other);
  }

  // The returned object is the one passed to CreateUser, and the tests take the account's ID from
  // it. EXPECT is used because ASSERT cannot appear in a function that returns a value.
  model::User Created(const std::string& name) {
    model::User u;
    u.Username = name;
    u.Email = name + "@example.com";
    u.Nickname = "Nick " + name;
    u.Password = "$2a$10$hash";
    auto r = repo::User.CreateUser(u);
    EXPECT_TRUE(r) << r.error().Text();
    return u;
  }

  // A statement through the second handle, standing for another process (folio-admin, another
  // instance).
  Result<void> Elsewhere(std::string sql, std::uint64_t id) {
    const Value params[] = {Value(id)};
    auto rows = other_->Run(
        sql, params, [](const RowReader&) { return Ok(); }, std::source_location::current());
    if (!rows) return std::move(rows).error();
    return Ok();
  }

  // The cached answer must be what the database answers now.
  void ExpectSameAsQuery(std::uint64_t id) {
    // When both look-ups fail, only the kind of failure is compared: both or neither must be
    // "record not found".
    auto fresh = repo::User.GetUserByID(id);
    auto cached = repo::CachedUserByID(id);
    ASSERT_EQ(static_cast<bool>(cached), static_cast<bool>(fresh));
    if (fresh) {
      EXPECT_EQ(**cached, *fresh);
    } else {
      EXPECT_EQ(cached.error().Is(RecordNotFound()), fresh.error().Is(RecordNotFound()));
    }
  }

  model::User ada_;
  model::User bob_;
  std::unique_ptr<Database> other_;
};

// The writes build on each other, so their order matters: bob is deleted before he is brought
// back, and ada is deleted last because earlier cases still update her.
TEST_P(UserCacheTest, AnswersWhatTheDatabaseHoldsAfterEveryWrite) {
  struct Case {
    const char* name;
    std::function<Result<void>()> write;
  };
  const Case cases[] = {
      {"profile changed here",
       [&] {
         model::User u;
         u.ID = ada_.ID;
         u.Nickname = "Ada L.";
         return repo::User.UpdateUser(u);
       }},
      {"password set here", [&] { return repo::User.SetPassword(ada_.ID, "$2a$10$other"); }},
      {"another account written here", [&] { return repo::User.SetPassword(bob_.ID, "$2a$10$b"); }},
      {"role changed elsewhere",
       [&] { return Elsewhere("UPDATE users SET role = 'admin' WHERE id = ?", ada_.ID); }},
      {"profile changed on another thread",
       [&] {
         // The result is read only after join, so the thread's write to it is complete and there
         // is no race.
         Result<void> done = Ok();
         std::thread([&] {
           model::User u;
           u.ID = ada_.ID;
           u.Nickname = "From a thread";
           done = repo::User.UpdateUser(u);
         }).join();
         return done;
       }},
      {"deleted elsewhere",
       [&] {
         return Elsewhere("UPDATE users SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", bob_.ID);
       }},
      {"brought back elsewhere",
       [&] { return Elsewhere("UPDATE users SET deleted_at = NULL WHERE id = ?", bob_.ID); }},
      {"deleted here", [&] { return repo::User.SoftDeleteUser(ada_.ID); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Looking up each user twice gives the cache a chance to hold an answer before the write,
    // including "not found" for a deleted user. Without this a stale entry could go unnoticed.
    for (std::uint64_t id : {ada_.ID, bob_.ID}) {
      ExpectSameAsQuery(id);
      ExpectSameAsQuery(id);
    }
    auto written = c.write();
    ASSERT_TRUE(written) << written.error().Text();
    // Both users are checked because a write to one must not disturb the other. ID 0 and bob's ID
    // plus 1000 stand for accounts that do not exist.
    for (std::uint64_t id : {ada_.ID, bob_.ID, std::uint64_t{0}, bob_.ID + 1000}) {
      SCOPED_TRACE(id);
      ExpectSameAsQuery(id);
    }
  }
}

// A file written by another program through SQLite itself, without Folio's handle.
TEST_P(UserCacheTest, SqliteWriteFromAnotherConnectionShowsAtOnce) {
  if (!sqlite()) GTEST_SKIP() << "SQLite files only";
  // This look-up comes before the outside write so that an old nickname could be served from the
  // cache.
  ASSERT_EQ((*repo::CachedUserByID(ada_.ID))->Nickname, "Nick ada");
  sqlite3* outside = nullptr;
  ASSERT_EQ(sqlite3_open(test_db_->sqlite_path().c_str(), &outside), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(outside, "UPDATE users SET nickname = 'outside'", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(outside);
  ExpectSameAsQuery(ada_.ID);
  EXPECT_EQ((*repo::CachedUserByID(ada_.ID))->Nickname, "outside");
}

// The point of the cache: on SQLite a repeated look-up runs no statement.
TEST_P(UserCacheTest, RepeatedLookUpRunsNoStatementOnSqlite) {
  ASSERT_TRUE(repo::CachedUserByID(ada_.ID));
  // Clearing the log after the first look-up leaves only what the second one writes.
  log_.Clear();
  ASSERT_TRUE(repo::CachedUserByID(ada_.ID));
  // The comparison works both ways: the log must be empty on SQLite and must not be empty on
  // PostgreSQL, where a repeated look-up still runs a statement.
  EXPECT_EQ(log_.Contents().empty(), sqlite()) << log_.Contents();
}

// Runs each test above once per engine.
INSTANTIATE_TEST_SUITE_P(Engines, UserCacheTest,
                         ::testing::Values(testing::Engine::kSqlite, testing::Engine::kPostgres),
                         testing::ParamName);

}  // namespace
}  // namespace folio::persistence
