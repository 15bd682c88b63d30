#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts/session_cache.hpp"
#include "accounts_test_support.hpp"
#include "persistence/session_repo.hpp"
#include "persistence/user_repo.hpp"

namespace folio::accounts {
namespace {

// Request threads judging sessions while others end them: no answer is lost or torn, and an
// end recorded here is never undone by a look-up that was under way.
TEST(SessionCacheConcurrencyTest, LookUpsAndEndsFromManyThreads) {
  accounts_test::TempDir dir;
  auto db = accounts_test::TestDatabase::Open(accounts_test::Engine::kSqlite, dir.path());
  ASSERT_TRUE(db.ok()) << db.error().Text();
  persistence::model::User user;
  user.Username = "many";
  user.Email = "many@example.com";
  ASSERT_TRUE(persistence::repo::User.CreateUser(user).ok());
  constexpr int kSessions = 8;
  std::vector<std::string> keys;
  for (int i = 0; i < kSessions; ++i) {
    persistence::model::Session s;
    s.SessionKey = "concurrent-" + std::to_string(i);
    s.UserID = user.ID;
    ASSERT_TRUE(persistence::repo::Session.CreateSession(s).ok());
    keys.push_back(s.SessionKey);
  }

  accounts_test::ScopedEnv uncached(kSessionStalenessSetting, "0");
  SessionCache cache(4);  // smaller than the sessions, so it also starts afresh under load
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string& key = keys[(t + i) % kSessions];
        if (!cache.IsLive(key, user.ID).ok()) ++failures;
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kSessions; i += 2) {
      if (!persistence::repo::Session.SoftDeleteSession(keys[i]).ok()) ++failures;
      cache.MarkEnded(keys[i]);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kSessions; ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(cache.IsLive(keys[i], user.ID).value(), i % 2 == 1);
  }
}

}  // namespace
}  // namespace folio::accounts
