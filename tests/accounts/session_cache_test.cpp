/*
 * Tests how long SessionCache may go on trusting an answer, whom it refuses and when it writes the
 * time of last use. The fixture opens a database with one user and one session, and its IsLive
 * helper passes made-up times to the cache, so minutes pass without any waiting. Ends are made in
 * two ways: directly in the database, which the cache learns of only by asking again, and through
 * MarkEnded, which it knows at once. The fixture's tests run on each engine.
 */
#include "accounts/session_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "accounts_test_support.hpp"
#include "persistence/session_repo.hpp"
#include "persistence/user_repo.hpp"

namespace folio::accounts {
namespace {

using accounts_test::Engine;
using accounts_test::ScopedEnv;
using Clock = SessionCache::Clock;
using std::chrono::milliseconds;

class SessionCacheTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto db = accounts_test::TestDatabase::Open(GetParam(), dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    // Held in a member so that a test can close the database halfway through by resetting the
    // pointer.
    db_ = std::move(*db);
    user_.Username = "cached";
    user_.Email = "cached@example.com";
    ASSERT_TRUE(persistence::repo::User.CreateUser(user_).ok());
    session_.SessionKey = "key-of-" + user_.Username;
    session_.UserID = user_.ID;
    ASSERT_TRUE(persistence::repo::Session.CreateSession(session_).ok());
  }

  // Moves both clocks by the same distance from their fixed starting points. The times at which a
  // test calls this should not go backwards, since one cache_ serves the whole test.
  Result<bool> IsLive(const std::string& key, std::uint64_t user_id, milliseconds at) {
    return cache_.IsLive(key, user_id, t0_ + at, wall0_ + at);
  }

  accounts_test::TempDir dir_;
  std::unique_ptr<accounts_test::TestDatabase> db_;
  persistence::model::User user_;
  persistence::model::Session session_;
  SessionCache cache_;
  const Clock::time_point t0_ = Clock::now();
  const std::chrono::system_clock::time_point wall0_ = std::chrono::system_clock::now();
};

TEST_P(SessionCacheTest, AnEndElsewhereIsSeenOnceTheBoundHasPassed) {
  ScopedEnv bound(kSessionStalenessSetting, "500");
  EXPECT_EQ(IsLive(session_.SessionKey, user_.ID, milliseconds(0)).value(), true);
  // Another instance ends the session: only the database knows.
  ASSERT_TRUE(persistence::repo::Session.SoftDeleteSession(session_.SessionKey).ok());
  // The bound counts from the look-up at 0 ms: at 499 ms the old answer still stands, and at
  // exactly 500 ms the database is asked again and the end is seen.
  EXPECT_EQ(IsLive(session_.SessionKey, user_.ID, milliseconds(499)).value(), true);
  EXPECT_EQ(IsLive(session_.SessionKey, user_.ID, milliseconds(500)).value(), false);
  // An ended session stays ended without asking again.
  db_.reset();
  // The time is far past the bound and db_ has been released, so the refusal must come from what
  // the cache remembers.
  EXPECT_EQ(IsLive(session_.SessionKey, user_.ID, milliseconds(5000)).value(), false);
}

TEST_P(SessionCacheTest, WhatIsRefused) {
  persistence::model::User other;
  other.Username = "other";
  other.Email = "other@example.com";
  ASSERT_TRUE(persistence::repo::User.CreateUser(other).ok());
  // UserID is left unset, which makes this a session that names no account. Such a session is
  // judged by the account that presents it.
  persistence::model::Session legacy;
  legacy.SessionKey = "from-before-accounts-were-recorded";
  ASSERT_TRUE(persistence::repo::Session.CreateSession(legacy).ok());
  struct Case {
    const char* name;
    std::string key;
    std::uint64_t user_id;
    bool live;
  } cases[] = {
      {"its own session", session_.SessionKey, user_.ID, true},
      {"another account's session", session_.SessionKey, other.ID, false},
      {"an unknown key", "no-such-key", user_.ID, false},
      {"a session that names no account", legacy.SessionKey, other.ID, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each row, so that no row is answered from what an earlier one left behind.
    // The same key appears in two rows with different users.
    SessionCache fresh;
    // A refusal is a value of false and not an error, so value() must succeed in every row.
    EXPECT_EQ(fresh.IsLive(c.key, c.user_id).value(), c.live);
  }
  // A deleted account's sessions, also those that name no account, admit no more.
  ASSERT_TRUE(persistence::repo::User.SoftDeleteUser(other.ID).ok());
  // The row for this pair was live above. A new cache is needed to see the deletion without
  // waiting for the bound.
  SessionCache fresh;
  EXPECT_EQ(fresh.IsLive(legacy.SessionKey, other.ID).value(), false);
}

TEST_P(SessionCacheTest, AnEndHereIsSeenAtOnceAndTheLastUseIsWrittenOnceAMinute) {
  EXPECT_EQ(IsLive(session_.SessionKey, user_.ID, milliseconds(0)).value(), true);
  auto listed = persistence::repo::Session.ListSessions(user_.ID);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  ASSERT_TRUE((*listed)[0].LastUsedAt.has_value());
  const auto first_use = *(*listed)[0].LastUsedAt;
  // The row is compared with the wall-clock time passed in, not with the time of the call, and a
  // second of tolerance is allowed.
  EXPECT_LT(std::chrono::abs(first_use - wall0_), std::chrono::seconds(1));

  // Uses within the minute leave the row alone; the one after it writes again.
  EXPECT_EQ(IsLive(session_.SessionKey, user_.ID, milliseconds(30'000)).value(), true);
  // Exact equality: a write at 30 s would have moved the time.
  EXPECT_EQ((*persistence::repo::Session.ListSessions(user_.ID))[0].LastUsedAt, first_use);
  EXPECT_EQ(IsLive(session_.SessionKey, user_.ID, milliseconds(61'000)).value(), true);
  const auto later = *(*persistence::repo::Session.ListSessions(user_.ID))[0].LastUsedAt;
  EXPECT_LT(std::chrono::abs(later - (wall0_ + std::chrono::seconds(61))), std::chrono::seconds(1));

  cache_.MarkEnded(session_.SessionKey);
  // The row is still live in the database, so only the record made by MarkEnded can give false
  // here.
  EXPECT_EQ(IsLive(session_.SessionKey, user_.ID, milliseconds(61'001)).value(), false);
}

// One second is both the default and the ceiling: an empty or non-numeric setting gives 1000, and
// 60000 is cut down to 1000. A negative value becomes 0.
TEST(SessionStalenessTest, TheSettingIsBoundedBySecond) {
  struct Case {
    const char* value;
    std::int64_t ms;
  } cases[] = {{"", 1000}, {"250", 250}, {"0", 0}, {"-5", 0}, {"60000", 1000}, {"abc", 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ScopedEnv setting(kSessionStalenessSetting, c.value);
    EXPECT_EQ(SessionStaleness().count(), c.ms);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionCacheTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), [](const auto& p) {
                           return p.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace folio::accounts
