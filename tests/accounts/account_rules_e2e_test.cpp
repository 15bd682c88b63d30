// folio-server as a black box, on SQLite and PostgreSQL: the input rules and the look-alike names
// that could take another account's e-mail sign-in, sign-in throttling (per account and address,
// behind trusted proxies, across two instances on Redis), and the audit rows of one session.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "accounts_test_support.hpp"
#include "persistence/audit_repo.hpp"
#include "persistence/user_repo.hpp"
#include "support/http_client.hpp"
#include "support/redis_server_process.hpp"
#include "support/server_process.hpp"

namespace folio::accounts {
namespace {

using accounts_test::Engine;
using accounts_test::JsonRequest;
using accounts_test::TempDir;
using accounts_test::TestDatabase;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::ServerProcess;

using EnvList = std::vector<std::pair<std::string, std::string>>;

constexpr char kPassword[] = "correct horse battery";

// One folio-server on the database of the test.
class Folio {
 public:
  Folio(const TestDatabase& db, EnvList more) {
    EnvList env = db.Settings();
    env.insert(env.end(), {{"JWT_SECRET", accounts_test::kJwtSecret},
                           {"PASSWORD_SALT", accounts_test::kPasswordSalt},
                           {"ENABLE_EMAIL_VERIFICATION", "false"}});
    env.insert(env.end(), more.begin(), more.end());
    auto process = ServerProcess::Start({.binary = FOLIO_SERVER_BINARY, .env = env});
    EXPECT_TRUE(process.ok()) << process.error().Text();
    if (!process) return;
    process_ = std::move(*process);
    auto port = process_->WaitListening();
    EXPECT_TRUE(port.ok()) << port.error().Text();
    if (port) port_ = *port;
  }

  bool Up() const { return port_ != 0; }
  const ServerProcess& process() const { return *process_; }

  HttpResponse Send(HttpRequest request) const {
    auto response = testing::Fetch(port_, request);
    EXPECT_TRUE(response.ok()) << response.error().Text();
    return response ? *response : HttpResponse{};
  }

  HttpResponse Register(const std::string& name, const std::string& email,
                        const std::string& password = kPassword) const {
    boost::json::object body{
        {"username", name}, {"nickname", "N"}, {"password", password}, {"email", email}};
    return Send(JsonRequest("POST", "/api/v1/user/register", boost::json::serialize(body)));
  }

  HttpResponse Login(const std::string& name, const std::string& password,
                     testing::HeaderList headers = {}) const {
    boost::json::object body{{"username", name}, {"password", password}};
    HttpRequest r = JsonRequest("POST", "/api/v1/user/login", boost::json::serialize(body));
    r.headers.insert(r.headers.end(), headers.begin(), headers.end());
    return Send(std::move(r));
  }

 private:
  std::unique_ptr<ServerProcess> process_;
  std::uint16_t port_ = 0;
};

std::uint64_t IdOf(const HttpResponse& r) {
  auto json = boost::json::parse(r.body);
  return static_cast<std::uint64_t>(json.at("data").at("user").at("id").as_int64());
}

std::string RuleOf(const HttpResponse& r) {
  auto json = boost::json::parse(r.body);
  const auto& data = json.at("data");
  if (!data.is_object()) return "none";
  return std::string(data.at("field").as_string()) + " " + std::string(data.at("rule").as_string());
}

class AccountRulesTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto db = TestDatabase::Open(GetParam(), dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);
  }

  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
};

// An account whose user name is another's address can no longer take that address's sign-in,
// and no name that reads as an address, or as a taken name in other letters, is accepted.
TEST_P(AccountRulesTest, NamesCannotStandForAnotherAccount) {
  // An account from an earlier version, older than the victim, named with the victim's address.
  persistence::model::User squatter;
  squatter.Username = "victim@example.org";
  squatter.Email = "squatter@example.org";
  ASSERT_TRUE(persistence::repo::User.CreateUser(squatter).ok());
  Folio server(*db_, {});
  ASSERT_TRUE(server.Up());

  HttpResponse r = server.Register("victim", "Victim@Example.ORG");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::uint64_t victim = IdOf(r);
  r = server.Register("mallory", "mallory@example.org");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::uint64_t mallory = IdOf(r);
  const std::string mallory_cookie = "token=" + accounts_test::SetCookieValue(r, "token").value();

  struct Case {
    const char* name;
    std::string username;
    std::string email;
    int status;
    std::string rule;
  } registrations[] = {
      {"name is an address", "victim2@example.org", "v2@example.org", 400, "username no_at_sign"},
      {"full-width at sign",
       "v\xef\xbc\xa0"
       "example.org",
       "v3@example.org", 400, "username no_at_sign"},
      {"taken name in capitals", "VICTIM", "v4@example.org", 409, "none"},
      {"taken name in full-width letters", "\xef\xbd\x96ictim", "v5@example.org", 409, "none"},
      {"taken address in other case", "victim5", "VICTIM@example.org", 409, "none"},
      {"display-name address", "jose", "J\xc3\xb6s\xc3\xa9 <jose@example.org>", 400,
       "email bare_address"},
      {"empty name", "", "e@example.org", 400, "username required"},
      {"4 KiB name", std::string(4 << 10, 'n'), "big@example.org", 400, "username max_length"},
      {"short password", "shorty", "s@example.org", 400, "password min_length"},
  };
  for (const auto& c : registrations) {
    SCOPED_TRACE(c.name);
    r = c.rule == "password min_length" ? server.Register(c.username, c.email, "short")
                                        : server.Register(c.username, c.email);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    EXPECT_EQ(RuleOf(r), c.rule);
  }

  // Renaming into the victim's address or name is refused the same way.
  const std::string profile = "/api/v1/user/u/" + std::to_string(mallory);
  r = server.Send(
      JsonRequest("PUT", profile, R"({"username":"victim@example.org"})", mallory_cookie));
  EXPECT_EQ(r.status, 400) << r.body;
  r = server.Send(JsonRequest("PUT", profile, R"({"username":"Victim"})", mallory_cookie));
  EXPECT_EQ(r.body, R"({"data":null,"message":"Username or email already exists","status":409})");

  // The address signs in to its own account in any case of the domain; the old name still
  // signs in to the old account.
  for (const char* address : {"Victim@Example.ORG", "Victim@example.org", "victim@EXAMPLE.org"}) {
    SCOPED_TRACE(address);
    r = server.Login(address, kPassword);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(IdOf(r), victim);
  }
  r = server.Login("victim@example.org", "not the squatter's password");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(db_->Count("SELECT count(*) FROM users").value(), 3);
}

// The throttle: five failures for one account from one address lock that pair, a success clears
// them, the address has its own allowance, and behind a trusted proxy the client is the
// right-most untrusted X-Forwarded-For address, whatever a client writes to its left.
TEST_P(AccountRulesTest, SignInThrottling) {
  Folio direct(*db_, {});
  ASSERT_TRUE(direct.Up());
  for (const char* name : {"ada", "bob", "cyd"}) {
    ASSERT_EQ(direct.Register(name, std::string(name) + "@example.org").status, 200);
  }
  const testing::HeaderList spoof = {{"X-Forwarded-For", "203.0.113.1"}};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(direct.Login("ada", "wrong password", spoof).status, 500);
  HttpResponse r = direct.Login("ada", kPassword);
  EXPECT_EQ(r.body, R"({"data":null,"message":"too many attempts","status":429})");
  const int retry = std::stoi(r.Header("Retry-After").value_or("0"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 900);
  EXPECT_EQ(direct.Login("bob", kPassword).status, 200);  // another account from that address

  // A success clears the account's count: four failures, a success, four more all pass.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) EXPECT_EQ(direct.Login("cyd", "wrong password").status, 500);
    EXPECT_EQ(direct.Login("cyd", kPassword).status, 200);
  }

  // Behind a trusted proxy, with a small address allowance and a short window.
  Folio proxied(*db_, {{"TRUSTED_PROXIES", "127.0.0.1/32, ::1"},
                       {"SIGNIN_MAX_FAILURES_ADDRESS", "8"},
                       {"SIGNIN_THROTTLE_WINDOW", "3"}});
  ASSERT_TRUE(proxied.Up());
  auto from = [](const std::string& chain) {
    return testing::HeaderList{{"X-Forwarded-For", chain}};
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(proxied.Login("bob", "wrong password", from("198.51.100.1")).status, 500);
  }
  struct Case {
    const char* name;
    std::string chain;
    int status;
  } cases[] = {
      {"the locked client", "198.51.100.1", 429},
      {"the locked client with a spoofed entry before it", "192.0.2.77, 198.51.100.1", 429},
      {"the locked client behind a second trusted hop", "198.51.100.1, 127.0.0.1", 429},
      {"another client", "198.51.100.2", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(proxied.Login("bob", kPassword, from(c.chain)).status, c.status);
  }
  // Unknown names count against the address alone; at its allowance every sign-in waits.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(proxied.Login("nobody", "any password", from("198.51.100.9")).status, 404);
  }
  EXPECT_EQ(proxied.Login("cyd", kPassword, from("198.51.100.9")).status, 429);
  // Code requests from one address have the same allowance, counted apart.
  for (int i = 0; i < 8; ++i) {
    r = proxied.Send([&] {
      HttpRequest req =
          JsonRequest("POST", "/api/v1/user/email/verify", R"({"email":"m@example.org"})");
      req.headers.emplace_back("X-Forwarded-For", "198.51.100.20");
      return req;
    }());
    EXPECT_EQ(r.status, 200) << r.body;
  }
  HttpRequest more =
      JsonRequest("POST", "/api/v1/user/email/verify", R"({"email":"m@example.org"})");
  more.headers.emplace_back("X-Forwarded-For", "198.51.100.20");
  EXPECT_EQ(proxied.Send(more).status, 429);
  // The window passes.
  std::this_thread::sleep_for(std::chrono::milliseconds(4200));  // the store counts whole seconds
  EXPECT_EQ(proxied.Login("bob", kPassword, from("198.51.100.1")).status, 200);
  EXPECT_EQ(proxied.Login("cyd", kPassword, from("198.51.100.9")).status, 200);
}

// One session's life, each step one audit row with the client's address and user agent, and
// nothing secret in a row.
TEST_P(AccountRulesTest, TheAuditRowsOfOneSession) {
  Folio server(*db_, {});
  ASSERT_TRUE(server.Up());
  const testing::HeaderList agent = {{"User-Agent", "audit-test/1.0"}};
  auto with_agent = [&](HttpRequest r) {
    r.headers.insert(r.headers.end(), agent.begin(), agent.end());
    return server.Send(std::move(r));
  };
  HttpResponse r = with_agent(JsonRequest("POST", "/api/v1/user/register",
                                          std::string(R"({"username":"ivy","password":")") +
                                              kPassword + R"(","email":"ivy@example.org"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::uint64_t ivy = IdOf(r);
  EXPECT_EQ(server.Login("ivy", "wrong password", agent).status, 500);
  EXPECT_EQ(server.Login("nobody", "wrong password", agent).status, 404);
  r = server.Login("ivy@example.org", kPassword, agent);
  ASSERT_EQ(r.status, 200);
  const std::string refresh = accounts_test::SetCookieValue(r, "refresh_token").value();
  r = with_agent(JsonRequest("POST", "/api/v1/user/logout", "", "refresh_token=" + refresh));
  ASSERT_EQ(r.status, 200) << r.body;

  auto events = persistence::repo::Audit.ListEvents({});
  ASSERT_TRUE(events.ok()) << events.error().Text();
  std::vector<std::string> seen;
  for (const auto& e : *events) {
    seen.push_back(e.Kind + " " + (e.UserID == 0 ? "-" : std::to_string(e.UserID)));
    EXPECT_EQ(e.ClientAddress, "127.0.0.1");
    EXPECT_EQ(e.UserAgent, "audit-test/1.0");
  }
  const std::string id = std::to_string(ivy);
  EXPECT_EQ(seen, (std::vector<std::string>{"register " + id, "sign_in_failed.password " + id,
                                            "sign_in_failed.password -", "sign_in.password " + id,
                                            "sign_out " + id}));
  EXPECT_EQ(db_->Count("SELECT count(*) FROM audit_events WHERE kind LIKE '%" +
                       std::string(kPassword) + "%' OR user_agent LIKE '%" + refresh + "%'")
                .value(),
            0);
  EXPECT_TRUE(server.process().WaitForStderr("audit kind=sign_out user=" + id +
                                             " address=127.0.0.1 agent=audit-test/1.0"))
      << server.process().Stderr();
}

INSTANTIATE_TEST_SUITE_P(Engines, AccountRulesTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), [](const auto& p) {
                           return p.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

// Two instances on one PostgreSQL and one Redis share the counts: failures on one lock the
// account on the other.
TEST(AccountRulesRedisTest, TwoInstancesShareTheThrottle) {
  TempDir dir;
  auto db = TestDatabase::Open(Engine::kPostgres, dir.path());
  if (!db) GTEST_SKIP() << db.error().Text();
  auto redis = test_support::RedisServerProcess::Start({});
  ASSERT_TRUE(redis.ok()) << redis.error().Text();
  const EnvList store = {{"STORE_DRIVER", "redis"},
                         {"REDIS_URL", "redis://127.0.0.1:" + std::to_string((*redis)->port())}};
  Folio a(**db, store);
  Folio b(**db, store);
  ASSERT_TRUE(a.Up() && b.Up());
  ASSERT_EQ(a.Register("ada", "ada@example.org").status, 200);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ((i % 2 == 0 ? a : b).Login("ada", "wrong password").status, 500);
  }
  EXPECT_EQ(a.Login("ada", kPassword).status, 429);
  EXPECT_EQ(b.Login("ada", kPassword).status, 429);
}

}  // namespace
}  // namespace folio::accounts
