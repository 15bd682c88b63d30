/*
 * Sends 50 registrations for one user name at the same moment to a running server and checks that
 * a single one succeeds. The threads wait for each other before they send, and each keeps its
 * status in its own slot. After they are joined and the server is gone, the statuses and the
 * database rows must tell the same story. The test runs once for each database engine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "accounts_test_support.hpp"

namespace folio::accounts {
namespace {

using accounts_test::Engine;
using accounts_test::ScopedEnv;

class RegistrationRaceTest : public ::testing::TestWithParam<Engine> {
 protected:
  ScopedEnv secret_{"JWT_SECRET", accounts_test::kJwtSecret};
  ScopedEnv salt_{"PASSWORD_SALT", accounts_test::kPasswordSalt};
  ScopedEnv verification_{"ENABLE_EMAIL_VERIFICATION", "false"};
  accounts_test::TempDir dir_;
};

TEST_P(RegistrationRaceTest, OneUserNameMakesOneAccount) {
  auto db = accounts_test::TestDatabase::Open(GetParam(), dir_.path());
  ASSERT_TRUE(db.ok()) << db.error().Text();
  auto server = accounts_test::StartAccountServer();
  ASSERT_TRUE(server.ok()) << server.error().Text();
  const std::uint16_t port = (*server)->Port();

  constexpr int kRequests = 50;
  // Each thread writes only its own element, and the elements are read after the joins, so no lock
  // is needed.
  std::vector<int> statuses(kRequests, 0);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      // The e-mail addresses differ, so the user name is the only thing the requests can clash on.
      const std::string body = R"({"username":"racer","password":"password","email":"racer)" +
                               std::to_string(i) + R"(@example.com"})";
      // No thread passes the loop below before all 50 have counted themselves, which makes the
      // requests overlap and not merely follow one another.
      ready++;
      while (ready.load() < kRequests) std::this_thread::yield();
      auto r =
          testing::Fetch(port, accounts_test::JsonRequest("POST", "/api/v1/user/register", body));
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  server->reset();

  int ok = 0;
  for (int status : statuses) {
    if (status == 200) {
      ++ok;
    } else {
      // A request that got no response left -1 in its slot and fails here too.
      EXPECT_EQ(status, 409);
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ((*db)->Count("SELECT count(*) FROM users").value(), 1);
  EXPECT_EQ((*db)
                ->Count("SELECT count(*) FROM users WHERE username = 'racer' AND password <> ''")
                .value(),
            1);
  // The refused requests must leave no session behind either.
  EXPECT_EQ((*db)->Count("SELECT count(*) FROM sessions").value(), 1);
}

INSTANTIATE_TEST_SUITE_P(Engines, RegistrationRaceTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), [](const auto& p) {
                           return p.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace folio::accounts
