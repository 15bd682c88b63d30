// folio-server as a black box: an account's whole life over HTTP, with its verification code
// received over SMTP, and the logs of that run checked for secrets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "accounts_test_support.hpp"
#include "persistence/user_repo.hpp"
#include "security/jwt.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/smtp_server_process.hpp"

namespace folio::accounts {
namespace {

using accounts_test::JsonRequest;
using accounts_test::ScopedEnv;
using accounts_test::SetCookieValue;
using accounts_test::TempDir;
using accounts_test::TestDatabase;
using testing::Fetch;
using testing::HttpResponse;
using testing::ServerProcess;

using EnvList = std::vector<std::pair<std::string, std::string>>;

constexpr char kPassword[] = "correct horse battery staple";

// folio-server on a migrated database (a SQLite file by default) that this process can read too.
class Server {
 public:
  Server(const std::string& dir, EnvList mail_env,
         accounts_test::Engine engine = accounts_test::Engine::kSqlite) {
    auto db = TestDatabase::Open(engine, dir);
    EXPECT_TRUE(db.ok()) << db.error().Text();
    if (!db) return;
    db_ = std::move(*db);
    EnvList env = db_->Settings();
    env.insert(env.end(), {{"JWT_SECRET", accounts_test::kJwtSecret},
                           {"PASSWORD_SALT", accounts_test::kPasswordSalt}});
    env.insert(env.end(), mail_env.begin(), mail_env.end());
    auto process = ServerProcess::Start({.binary = FOLIO_SERVER_BINARY, .env = env});
    EXPECT_TRUE(process.ok()) << process.error().Text();
    if (!process) return;
    process_ = std::move(*process);
    auto port = process_->WaitListening();
    EXPECT_TRUE(port.ok()) << port.error().Text();
    if (port) port_ = *port;
  }

  bool Up() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  const ServerProcess& process() const { return *process_; }

  HttpResponse Send(const testing::HttpRequest& request) const {
    auto response = Fetch(port_, request);
    EXPECT_TRUE(response.ok()) << response.error().Text();
    return response ? *response : HttpResponse{};
  }

 private:
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ServerProcess> process_;
  std::uint16_t port_ = 0;
};

EnvList MailTo(std::uint16_t port) {
  return {{"EMAIL_ENABLE", "true"},
          {"EMAIL_HOST", "127.0.0.1"},
          {"EMAIL_PORT", std::to_string(port)},
          {"EMAIL_SSL", "false"},
          {"EMAIL_ADDRESS", "folio@example.com"}};
}

std::string Cookies(const std::string& token, const std::string& refresh_token) {
  std::string out;
  if (!token.empty()) out += "token=" + token;
  if (!refresh_token.empty()) out += (out.empty() ? "" : "; ") + ("refresh_token=" + refresh_token);
  return out;
}

TEST(AccountsEndToEndTest, AnAccountsLifeOverHttp) {
  ScopedEnv jwt_secret("JWT_SECRET", accounts_test::kJwtSecret);  // to read the tokens here too
  TempDir dir;
  TempDir maildir;
  test_support::SmtpServerOptions smtp_options;
  smtp_options.maildir = maildir.path();
  auto smtp = test_support::SmtpServerProcess::Start(smtp_options);
  ASSERT_TRUE(smtp.ok()) << smtp.error().Text();
  Server server(dir.path(), MailTo((*smtp)->port()));
  ASSERT_TRUE(server.Up());
  std::vector<std::string> secrets = {kPassword, accounts_test::kJwtSecret,
                                      accounts_test::kPasswordSalt};

  // A code by mail, then registration with it.
  HttpResponse r = server.Send(
      JsonRequest("POST", "/api/v1/user/email/verify", R"({"email":"e2e@example.com"})"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto mails = (*smtp)->Received();
  ASSERT_EQ(mails.size(), 1u);
  auto code = accounts_test::CodeFromMailMeta(mails[0].meta_json);
  ASSERT_TRUE(code.has_value());
  secrets.push_back(*code);

  const std::string registration = R"({"username":"e2e","nickname":"E","password":")" +
                                   std::string(kPassword) + R"(","email":"e2e@example.com",)" +
                                   R"("verification_code":")" + *code + R"("})";
  r = server.Send(JsonRequest("POST", "/api/v1/user/register", registration));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::uint64_t id =
      security::Jwt.ParseJsonWebTokenWithoutState(SetCookieValue(r, "token").value())->UserID;
  secrets.push_back(*SetCookieValue(r, "token"));
  secrets.push_back(*SetCookieValue(r, "refresh_token"));
  const std::string profile = "/api/v1/user/u/" + std::to_string(id);

  // Sign in by user name and by address.
  std::string token;
  std::string refresh_token;
  for (const char* name : {"e2e", "e2e@example.com"}) {
    SCOPED_TRACE(name);
    r = server.Send(JsonRequest(
        "POST", "/api/v1/user/login",
        R"({"username":")" + std::string(name) + R"(","password":")" + kPassword + R"("})"));
    ASSERT_EQ(r.status, 200) << r.body;
    token = SetCookieValue(r, "token").value();
    refresh_token = SetCookieValue(r, "refresh_token").value();
    secrets.push_back(token);
    secrets.push_back(refresh_token);
    secrets.push_back(security::Jwt.ParseJsonWebTokenWithoutState(refresh_token)->SessionKey);
  }
  r = server.Send(JsonRequest("POST", "/api/v1/user/login",
                              R"({"username":"e2e","password":"not the password"})"));
  EXPECT_EQ(r.status, 500);

  // A protected route with both cookies: admitted, nothing renewed.
  r = server.Send(
      JsonRequest("PUT", profile, R"({"nickname":"Signed in"})", Cookies(token, refresh_token)));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.Headers("Set-Cookie").empty());

  // The browser has dropped the access cookie: the refresh path admits and renews.
  r = server.Send(
      JsonRequest("PUT", profile, R"({"nickname":"Refreshed"})", Cookies("", refresh_token)));
  EXPECT_EQ(r.status, 200) << r.body;
  auto renewed = SetCookieValue(r, "token");
  ASSERT_TRUE(renewed.has_value());
  secrets.push_back(*renewed);
  r = server.Send(JsonRequest("PUT", profile, R"({"gender":"n"})", Cookies(*renewed, "")));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.Headers("Set-Cookie").empty());

  // The address is shown to the account itself, and to nobody else.
  const auto profile_body = [&](const std::string& email) {
    return R"({"data":{"id":)" + std::to_string(id) +
           R"(,"username":"e2e","nickname":"Refreshed","avatar_url":"",)"
           R"("email":")" +
           email + R"(","gender":"n","role":"user"},"message":"success","status":200})";
  };
  r = server.Send({"GET", profile, {{"Cookie", Cookies(*renewed, "")}}, ""});
  EXPECT_EQ(r.body, profile_body("e2e@example.com"));
  r = server.Send({"GET", profile, {}, ""});
  EXPECT_EQ(r.body, profile_body(""));

  // Sign out through the refresh path: cleared cookies, and the refresh token is refused after.
  r = server.Send(JsonRequest("POST", "/api/v1/user/logout", "", Cookies("", refresh_token)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(SetCookieValue(r, "token"), "");
  EXPECT_EQ(SetCookieValue(r, "refresh_token"), "");
  r = server.Send(
      JsonRequest("PUT", profile, R"({"nickname":"Gone"})", Cookies("", refresh_token)));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"data":null,"message":"unauthorized access","status":401})");
  r = server.Send(JsonRequest("POST", "/api/v1/user/logout", "", Cookies("", refresh_token)));
  EXPECT_EQ(r.status, 401);

  // Nothing secret reached the logs.
  auto stored = persistence::repo::User.GetUserByID(id);
  ASSERT_TRUE(stored.ok());
  secrets.push_back(stored->Password);
  const std::string logs = server.process().Stderr() + server.process().Stdout();
  EXPECT_NE(logs.find("HTTP server listening"), std::string::npos);
  for (const std::string& secret : secrets) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret is in the logs: " << secret;
  }
}

// Accepts SMTP connections and never says a word, until it is destroyed.
class StallingSmtpServer {
 public:
  StallingSmtpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        std::lock_guard lock(mutex_);
        accepted_.push_back(conn);
      }
    });
  }
  ~StallingSmtpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    HangUp();
  }

  // Closes every accepted connection: the stalled conversations fail at once.
  void HangUp() {
    std::lock_guard lock(mutex_);
    for (int conn : accepted_) ::close(conn);
    accepted_.clear();
  }
  std::size_t Accepted() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::vector<int> accepted_;
  std::thread acceptor_;
};

TEST(AccountsEndToEndTest, AStalledMailServerHoldsUpOnlyTheMailRequests) {
  TempDir dir;
  StallingSmtpServer smtp;
  Server server(dir.path(), MailTo(smtp.port()));
  ASSERT_TRUE(server.Up());
  persistence::model::User user;
  user.Username = "reader";
  user.Email = "reader@example.com";
  ASSERT_TRUE(persistence::repo::User.CreateUser(user).ok());

  constexpr int kStalled = 4;
  std::vector<std::atomic<int>> statuses(kStalled);
  std::vector<std::thread> mailers;
  for (int i = 0; i < kStalled; ++i) {
    mailers.emplace_back([&, i] {
      auto r = Fetch(server.port(),
                     JsonRequest("POST", "/api/v1/user/email/verify",
                                 R"({"email":"m)" + std::to_string(i) + R"(@example.com"})"));
      statuses[i] = r ? r->status : -1;
    });
  }
  for (int waited = 0; smtp.Accepted() < kStalled && waited < 3000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(smtp.Accepted(), static_cast<std::size_t>(kStalled));

  // Every mail request is now stuck in its SMTP conversation; the rest are answered.
  const std::string path = "/api/v1/user/u/" + std::to_string(user.ID);
  for (int i = 0; i < 20; ++i) {
    HttpResponse r = server.Send({"GET", path, {}, ""});
    EXPECT_EQ(r.status, 200);
    r = server.Send(JsonRequest("POST", "/api/v1/user/login", R"({"username":"nobody"})"));
    EXPECT_EQ(r.status, 404);
  }
  for (const auto& status : statuses) EXPECT_EQ(status.load(), 0);

  smtp.HangUp();
  for (auto& t : mailers) t.join();
  for (const auto& status : statuses) EXPECT_EQ(status.load(), 500);
}

class AccountsOnEnginesTest : public ::testing::TestWithParam<accounts_test::Engine> {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(dir_.path(), EnvList{{"ENABLE_EMAIL_VERIFICATION", "false"}},
                                       GetParam());
    ASSERT_TRUE(server_->Up());
  }

  // Registers `name` and returns its id.
  std::uint64_t Register(const std::string& name) {
    HttpResponse r =
        server_->Send(JsonRequest("POST", "/api/v1/user/register",
                                  R"({"username":")" + name + R"(","password":")" + kPassword +
                                      R"(","email":")" + name + R"(@example.com"})"));
    EXPECT_EQ(r.status, 200) << r.body;
    auto token = SetCookieValue(r, "token");
    if (!token) return 0;
    auto claims = security::Jwt.ParseJsonWebTokenWithoutState(*token);
    return claims ? claims->UserID : 0;
  }

  // The access and refresh tokens of a new sign-in, and an access token renewed from it.
  struct Tokens {
    std::string access;
    std::string refresh;
    std::string renewed;
  };
  Tokens SignIn(const std::string& name, std::uint64_t id) {
    HttpResponse r = server_->Send(
        JsonRequest("POST", "/api/v1/user/login",
                    R"({"username":")" + name + R"(","password":")" + kPassword + R"("})"));
    EXPECT_EQ(r.status, 200) << r.body;
    Tokens t{SetCookieValue(r, "token").value_or(""),
             SetCookieValue(r, "refresh_token").value_or(""), ""};
    r = server_->Send(JsonRequest("PUT", Profile(id), "{}", Cookies("", t.refresh)));
    EXPECT_EQ(r.status, 200) << r.body;
    t.renewed = SetCookieValue(r, "token").value_or("");
    return t;
  }

  static std::string Profile(std::uint64_t id) { return "/api/v1/user/u/" + std::to_string(id); }

  // The status of a profile change with `token` as the only cookie, named `cookie`.
  int ChangeWith(std::uint64_t id, const std::string& cookie, const std::string& token) {
    return server_
        ->Send(JsonRequest("PUT", Profile(id), R"({"nickname":"changed"})", cookie + "=" + token))
        .status;
  }

  ScopedEnv jwt_secret_{"JWT_SECRET", accounts_test::kJwtSecret};  // to read the tokens here
  TempDir dir_;
  std::unique_ptr<Server> server_;
};

// Every token a sign-in hands out, in either cookie, admits exactly while its session lives.
TEST_P(AccountsOnEnginesTest, TokensAdmitOnlyWhileTheirSessionLives) {
  const std::uint64_t id = Register("table");
  ASSERT_NE(id, 0u);
  const Tokens t = SignIn("table", id);
  ASSERT_FALSE(t.renewed.empty());
  // A token from before sessions were named keeps working until it expires.
  const std::string stateless =
      security::Jwt.NewClaims(id, "", false, std::chrono::hours(1)).ToString().value();

  struct Token {
    const char* name;
    std::string value;
    bool names_session;
  } tokens[] = {{"access", t.access, true},
                {"refresh", t.refresh, true},
                {"renewed", t.renewed, true},
                {"stateless", stateless, false}};
  const auto walk = [&](const char* state, bool live) {
    for (const auto& token : tokens) {
      for (const char* cookie : {"token", "refresh_token"}) {
        SCOPED_TRACE(std::string(state) + ": " + token.name + " in " + cookie);
        EXPECT_EQ(ChangeWith(id, cookie, token.value), live || !token.names_session ? 200 : 401);
      }
    }
  };
  walk("live", true);
  HttpResponse r =
      server_->Send(JsonRequest("POST", "/api/v1/user/logout", "", Cookies(t.access, "")));
  ASSERT_EQ(r.status, 200) << r.body;
  walk("ended", false);
}

INSTANTIATE_TEST_SUITE_P(Engines, AccountsOnEnginesTest,
                         ::testing::Values(accounts_test::Engine::kSqlite,
                                           accounts_test::Engine::kPostgres),
                         [](const auto& p) {
                           return p.param == accounts_test::Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace folio::accounts
