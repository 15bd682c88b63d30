// folio-server as a black box: an account's whole life over HTTP, with its verification code
// received over SMTP, and the logs of that run checked for secrets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "accounts_test_support.hpp"
#include "persistence/database.hpp"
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

// Pasted unescaped into raw JSON bodies below, so it must not hold a quote or a backslash.
constexpr char kPassword[] = "correct horse battery staple";

// folio-server on a migrated database (a SQLite file by default) that this process can read too.
class Server {
 public:
  // A constructor cannot use the ASSERT macros, so a failed step records the failure and returns
  // early with port_ still 0. Tests must therefore check Up() before they go on.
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
  // Dereferences db_, which is null when the database could not be opened; call it after Up() has
  // returned true. The same holds for process().
  const TestDatabase& db() const { return *db_; }
  std::uint16_t port() const { return port_; }
  const ServerProcess& process() const { return *process_; }

  // A transport failure is recorded here and an empty response returned, so the caller's own
  // checks still run instead of dereferencing an error.
  HttpResponse Send(const testing::HttpRequest& request) const {
    auto response = Fetch(port_, request);
    EXPECT_TRUE(response.ok()) << response.error().Text();
    return response ? *response : HttpResponse{};
  }

 private:
  // Members are destroyed in reverse order, so the server process goes before the database it
  // works on.
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<ServerProcess> process_;
  std::uint16_t port_ = 0;
};

// Both kinds of mail server in these tests, the recording one and the stalling one, are reached
// through these settings on the loopback address, without TLS.
EnvList MailTo(std::uint16_t port) {
  return {{"EMAIL_ENABLE", "true"},
          {"EMAIL_HOST", "127.0.0.1"},
          {"EMAIL_PORT", std::to_string(port)},
          {"EMAIL_SSL", "false"},
          {"EMAIL_ADDRESS", "folio@example.com"}};
}

// An empty token leaves its cookie out, which is how a test plays a browser that has lost one of
// them. ("a", "b") gives "token=a; refresh_token=b", and ("", "b") gives "refresh_token=b".
std::string Cookies(const std::string& token, const std::string& refresh_token) {
  std::string out;
  if (!token.empty()) out += "token=" + token;
  if (!refresh_token.empty()) out += (out.empty() ? "" : "; ") + ("refresh_token=" + refresh_token);
  return out;
}

// The steps build on one another: the mailed code registers the account, the last sign-in supplies
// the tokens for the profile changes, and signing out ends that session. Along the way each new
// secret is added to a list that is searched for in the server's output at the end, so a step that
// creates another secret should add it too.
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
  // No wait is needed before reading the mailbox: the request is answered after its SMTP
  // conversation, not before it.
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
  // Both variables are overwritten in each round, so after the loop they hold the session signed
  // in by address. The steps below use that one.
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
    // The key sits encoded inside the token, so a log line that printed the bare key would not
    // match a search for the token.
    secrets.push_back(security::Jwt.ParseJsonWebTokenWithoutState(refresh_token)->SessionKey);
  }
  // A wrong password for an existing account answers 500 in this API; an unknown name answers 404,
  // as later tests expect.
  r = server.Send(JsonRequest("POST", "/api/v1/user/login",
                              R"({"username":"e2e","password":"not the password"})"));
  EXPECT_EQ(r.status, 500);

  // A protected route with both cookies: admitted, nothing renewed.
  r = server.Send(
      JsonRequest("PUT", profile, R"({"nickname":"Signed in"})", Cookies(token, refresh_token)));
  EXPECT_EQ(r.status, 200) << r.body;
  // With a working access cookie the refresh cookie beside it is left alone, so no new cookie is
  // sent.
  EXPECT_TRUE(r.Headers("Set-Cookie").empty());

  // The browser has dropped the access cookie: the refresh path admits and renews.
  r = server.Send(
      JsonRequest("PUT", profile, R"({"nickname":"Refreshed"})", Cookies("", refresh_token)));
  EXPECT_EQ(r.status, 200) << r.body;
  auto renewed = SetCookieValue(r, "token");
  ASSERT_TRUE(renewed.has_value());
  secrets.push_back(*renewed);
  // The renewed access token is sent alone, to show that it admits without help from the refresh
  // cookie.
  r = server.Send(JsonRequest("PUT", profile, R"({"gender":"n"})", Cookies(*renewed, "")));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(r.Headers("Set-Cookie").empty());

  // The address is shown to the account itself, and to nobody else.
  const auto profile_body = [&](const std::string& email) {
    // The whole body is compared as text, so the order of the keys counts as well. The nickname
    // and gender are what the two preceding changes wrote; a new change above must be reflected
    // here.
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
  // The cookie has to be present with an empty value: an optional without a value does not compare
  // equal to "", so a missing Set-Cookie header fails here.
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
  // The password as stored in the users table must stay out of the logs just like the plain one.
  // It is read from the database directly, since no response carries it.
  secrets.push_back(stored->Password);
  const std::string logs = server.process().Stderr() + server.process().Stdout();
  // Proves that output was really captured. With empty logs the search below would find nothing
  // and pass without testing anything.
  EXPECT_NE(logs.find("HTTP server listening"), std::string::npos);
  for (const std::string& secret : secrets) {
    // An empty string is found at position 0 of any text, so it would be reported as a leak; stop
    // here with the real cause instead.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret is in the logs: " << secret;
  }
}

// Accepts SMTP connections and never says a word, until it is destroyed.
class StallingSmtpServer {
 public:
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back. The thread starts last because it uses fd_ as soon as it runs.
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
        // This is how the thread ends: the destructor shuts the listening socket down, which makes
        // the blocked accept fail.
        if (conn < 0) return;
        std::lock_guard lock(mutex_);
        accepted_.push_back(conn);
      }
    });
  }
  ~StallingSmtpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joining comes before HangUp, so that no connection can be added to the list after it has
    // been emptied.
    acceptor_.join();
    HangUp();
  }

  // Closes every accepted connection: the stalled conversations fail at once.
  void HangUp() {
    std::lock_guard lock(mutex_);
    for (int conn : accepted_) ::close(conn);
    // The destructor calls HangUp again. Without this it would close the same descriptor numbers
    // twice, and by then they could belong to something else in the process.
    accepted_.clear();
  }
  // Counts the connections held now, not those seen so far: it falls back to 0 after HangUp.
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

// Four mail requests are parked in SMTP conversations that never advance, then other requests are
// sent and must be answered meanwhile. Hanging up at the end releases the parked ones, which must
// report an error and not hang.
TEST(AccountsEndToEndTest, AStalledMailServerHoldsUpOnlyTheMailRequests) {
  TempDir dir;
  StallingSmtpServer smtp;
  // More pool threads than stalled mails, whatever the CPU count: the others must find one free.
  EnvList env = MailTo(smtp.port());
  env.push_back({"BLOCKING_POOL_SIZE", "8"});
  Server server(dir.path(), env);
  ASSERT_TRUE(server.Up());
  // Written straight to the database, because this mail server can never deliver a code to
  // register with. CreateUser fills in the ID that the profile path below needs.
  persistence::model::User user;
  user.Username = "reader";
  user.Email = "reader@example.com";
  ASSERT_TRUE(persistence::repo::User.CreateUser(user).ok());

  constexpr int kStalled = 4;
  // The elements start at 0, which here means "no answer yet"; a request that fails in transport
  // stores -1. They are atomic because the main thread reads them while the mailers are still
  // running.
  std::vector<std::atomic<int>> statuses(kStalled);
  std::vector<std::thread> mailers;
  for (int i = 0; i < kStalled; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; each thread
    // keeps its own slot and address, m0 to m3.
    mailers.emplace_back([&, i] {
      auto r = Fetch(server.port(),
                     JsonRequest("POST", "/api/v1/user/email/verify",
                                 R"({"email":"m)" + std::to_string(i) + R"(@example.com"})"));
      statuses[i] = r ? r->status : -1;
    });
  }
  // Polls every 10 ms for at most 3000 rounds, about 30 seconds, and stops as soon as the four
  // connections are in. Going on earlier would test the server before it is under the load meant
  // here.
  for (int waited = 0; smtp.Accepted() < kStalled && waited < 3000; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(smtp.Accepted(), static_cast<std::size_t>(kStalled));

  // Every mail request is now stuck in its SMTP conversation; the rest are answered.
  const std::string path = "/api/v1/user/u/" + std::to_string(user.ID);
  // Twenty rounds of two requests: a profile read and a sign-in with an unknown name, neither of
  // which sends mail.
  for (int i = 0; i < 20; ++i) {
    HttpResponse r = server.Send({"GET", path, {}, ""});
    EXPECT_EQ(r.status, 200);
    r = server.Send(JsonRequest("POST", "/api/v1/user/login",
                                R"({"username":"nobody","password":"any password"})"));
    EXPECT_EQ(r.status, 404);
  }
  // Still 0 means that the mail requests were waiting during the whole loop above. Had one
  // finished early, those answers would prove less than they seem to.
  for (const auto& status : statuses) EXPECT_EQ(status.load(), 0);

  // Must come before the joins, which would otherwise wait for conversations that do not end by
  // themselves.
  smtp.HangUp();
  for (auto& t : mailers) t.join();
  for (const auto& status : statuses) EXPECT_EQ(status.load(), 500);
}

// Gives each test a fresh database, mail server and folio-server, once per engine. Address
// verification is off, so accounts can be registered without a code, while mail itself stays on
// for password resets.
class AccountsOnEnginesTest : public ::testing::TestWithParam<accounts_test::Engine> {
 protected:
  void SetUp() override {
    test_support::SmtpServerOptions smtp_options;
    smtp_options.maildir = maildir_.path();
    // The mail server starts first because its port goes into the environment of folio-server.
    auto smtp = test_support::SmtpServerProcess::Start(smtp_options);
    ASSERT_TRUE(smtp.ok()) << smtp.error().Text();
    smtp_ = std::move(*smtp);
    EnvList env = MailTo(smtp_->port());
    env.emplace_back("ENABLE_EMAIL_VERIFICATION", "false");
    server_ = std::make_unique<Server>(dir_.path(), env, GetParam());
    ASSERT_TRUE(server_->Up());
  }

  HttpResponse Send(std::string method, std::string target, std::string body,
                    std::string cookies = "", testing::HeaderList headers = {}) {
    testing::HttpRequest request =
        JsonRequest(std::move(method), std::move(target), std::move(body), std::move(cookies));
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    return server_->Send(request);
  }

  // Registers `name` and returns its id.
  std::uint64_t Register(const std::string& name) {
    HttpResponse r =
        server_->Send(JsonRequest("POST", "/api/v1/user/register",
                                  R"({"username":")" + name + R"(","password":")" + kPassword +
                                      R"(","email":")" + name + R"(@example.com"})"));
    EXPECT_EQ(r.status, 200) << r.body;
    auto token = SetCookieValue(r, "token");
    // 0 stands for failure, so a test that goes on to use the id can stop on it with ASSERT_NE.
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
  // Makes two requests: the sign-in, then an empty change of the account's own profile with the
  // refresh cookie alone, which makes the server issue a renewed access token. `id` must therefore
  // belong to `name`. The second request also counts as a use of the session. A cookie that is
  // missing becomes an empty string.
  Tokens SignIn(const std::string& name, std::uint64_t id, const std::string& password = kPassword,
                const std::string& user_agent = "") {
    testing::HeaderList headers;
    if (!user_agent.empty()) headers.emplace_back("User-Agent", user_agent);
    HttpResponse r =
        Send("POST", "/api/v1/user/login",
             R"({"username":")" + name + R"(","password":")" + password + R"("})", "", headers);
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
    // The cookie name is free so that an access token can be sent in the refresh cookie and the
    // other way round. A 200 really writes the nickname "changed", so a test that uses this cannot
    // expect its own nickname to last.
    return server_
        ->Send(JsonRequest("PUT", Profile(id), R"({"nickname":"changed"})", cookie + "=" + token))
        .status;
  }

  // Whether the cookies of `t` (the access one alone) still admit.
  bool Admitted(std::uint64_t id, const Tokens& t) {
    return ChangeWith(id, "token", t.access) == 200;
  }

  // The audit rows of `kind` for account `id`.
  std::int64_t AuditRows(const std::string& kind, std::uint64_t id) {
    auto n = server_->db().Count("SELECT count(*) FROM audit_events WHERE kind = '" + kind +
                                 "' AND user_id = " + std::to_string(id));
    EXPECT_TRUE(n.ok()) << n.error().Text();
    // -1 after a failed query cannot equal a count that a test expects.
    return n ? *n : -1;
  }

  int SignInStatus(const std::string& name, const std::string& password) {
    // A 200 from here also opens one more session for the account, which matters to a test that
    // counts or lists sessions.
    return Send("POST", "/api/v1/user/login",
                R"({"username":")" + name + R"(","password":")" + password + R"("})")
        .status;
  }

  ScopedEnv jwt_secret_{"JWT_SECRET", accounts_test::kJwtSecret};  // to read the tokens here
  TempDir dir_;
  TempDir maildir_;
  std::unique_ptr<test_support::SmtpServerProcess> smtp_;
  // Declared last so that it is destroyed first, while the mail server and the directories it uses
  // still exist.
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

  // `names_session` is false for the token built above with an empty session key; that one has no
  // session that could end.
  struct Token {
    const char* name;
    std::string value;
    bool names_session;
  } tokens[] = {{"access", t.access, true},
                {"refresh", t.refresh, true},
                {"renewed", t.renewed, true},
                {"stateless", stateless, false}};
  // Sends the four tokens in both cookies, eight requests per state. The condition reads as (live
  // || !names_session) ? 200 : 401, so after sign-out the access token expects 401 while the
  // stateless one still expects 200.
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
  // Signing out was done with the access token alone, yet the walk below expects the refresh and
  // renewed tokens to be refused too, as they name the same session.
  ASSERT_EQ(r.status, 200) << r.body;
  walk("ended", false);

  // An account deleted with its password: every token it had is refused.
  const std::uint64_t gone = Register("gone");
  const Tokens g = SignIn("gone", gone);
  const std::string gone_stateless =
      security::Jwt.NewClaims(gone, "", false, std::chrono::hours(1)).ToString().value();
  r = Send("DELETE", Profile(gone), R"({"password":"wrong"})", Cookies(g.access, ""));
  EXPECT_EQ(r.status, 403) << r.body;
  // Both accounts have the same password, so the password is right for either of them and the
  // refusal can come only from whose profile it is.
  r = Send("DELETE", Profile(id), R"({"password":")" + std::string(kPassword) + R"("})",
           Cookies(g.access, ""));
  EXPECT_EQ(r.status, 403) << "only the account itself: " << r.body;
  r = Send("DELETE", Profile(gone), R"({"password":")" + std::string(kPassword) + R"("})",
           Cookies(g.access, ""));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(SetCookieValue(r, "token"), "");
  EXPECT_EQ(SetCookieValue(r, "refresh_token"), "");
  for (const std::string* token : {&g.access, &g.refresh, &g.renewed}) {
    for (const char* cookie : {"token", "refresh_token"}) {
      SCOPED_TRACE(std::string("deleted account, ") + cookie);
      EXPECT_EQ(ChangeWith(gone, cookie, *token), 401);
    }
  }
  // A token from before sessions were named still reaches the handler, which finds no account.
  EXPECT_EQ(ChangeWith(gone, "token", gone_stateless), 401);
  // After the deletion the account looks like one that never existed: its profile is not found,
  // and signing in answers 404 as for an unknown name.
  EXPECT_EQ(server_->Send({"GET", Profile(gone), {}, ""}).status, 404);
  EXPECT_EQ(SignInStatus("gone", kPassword), 404);
  // Three deletions were tried and one row is expected, so the two refused ones must not be
  // recorded as deletions.
  EXPECT_EQ(AuditRows("account_delete", gone), 1);
  EXPECT_EQ(AuditRows("sign_out", id), 1);
}

// Profiles and the viewer's role are answered from memory while nothing changes: a write through
// the server or from another process (this test, as folio-admin would) shows at the next read.
TEST_P(AccountsOnEnginesTest, ProfilesFollowEveryWriteAtOnce) {
  const std::uint64_t ada = Register("ada");
  const std::uint64_t bob = Register("bob");
  ASSERT_NE(ada, 0u);
  ASSERT_NE(bob, 0u);
  const Tokens t = SignIn("ada", ada);
  // Returns the status with the `data` object, or with a JSON null when the status is not 200, so
  // a refused read does not go through the parser.
  auto profile = [&](std::uint64_t id, const std::string& cookies) {
    HttpResponse r = server_->Send(JsonRequest("GET", Profile(id), "", cookies));
    auto data = r.status == 200 ? boost::json::parse(r.body).at("data") : boost::json::value();
    return std::make_pair(r.status, data);
  };
  // "?" is not a value that a step wants, so a failed read shows up as a mismatch instead of an
  // exception.
  auto field = [&](std::uint64_t id, const std::string& cookies, const char* name) {
    auto [status, data] = profile(id, cookies);
    EXPECT_EQ(status, 200);
    return data.is_object() ? std::string(data.at(name).as_string()) : std::string("?");
  };
  // This process holds its own handle on the server's database.
  auto outside = [&](const std::string& sql) {
    // The ASSERT macros leave only this lambda, and the test itself goes on. The count must be 1,
    // because an UPDATE that matched no row would leave its step with nothing to detect.
    auto db = persistence::RequireDB();
    ASSERT_TRUE(db) << db.error().Text();
    auto rows = (*db)->Run(
        sql, {}, [](const persistence::RowReader&) { return Ok(); },
        std::source_location::current());
    ASSERT_TRUE(rows) << rows.error().Text();
    EXPECT_EQ(*rows, 1);
  };
  const std::string as_ada = Cookies(t.access, "");
  // One write and the read that must show it: `write` runs, then profile `id` is fetched with
  // `cookies` and `field` is compared with `want`.
  struct Step {
    const char* name;
    std::function<void()> write;
    std::uint64_t id;
    std::string cookies;
    const char* field;
    std::string want;
  };
  // The order matters, since each write stays in place for the steps after it. The second step
  // changes the viewer's row and not bob's, yet bob's address must appear: a kept answer has to
  // follow the role of the one who asks. The last step takes the role back and the address must
  // vanish again.
  const Step steps[] = {
      {"bob as ada sees him", [] {}, bob, as_ada, "email", ""},
      {"ada made an admin elsewhere",
       [&] { outside("UPDATE users SET role = 'admin' WHERE id = " + std::to_string(ada)); }, bob,
       as_ada, "email", "bob@example.com"},
      {"bob renamed elsewhere",
       [&] { outside("UPDATE users SET nickname = 'Robert' WHERE id = " + std::to_string(bob)); },
       bob, "", "nickname", "Robert"},
      {"ada renamed through the server",
       [&] {
         EXPECT_EQ(server_
                       ->Send(JsonRequest("PUT", Profile(ada), R"({"nickname":"Ada L."})",
                                          Cookies(t.access, "")))
                       .status,
                   200);
       },
       ada, "", "nickname", "Ada L."},
      {"ada no longer an admin elsewhere",
       [&] { outside("UPDATE users SET role = 'user' WHERE id = " + std::to_string(ada)); }, bob,
       as_ada, "email", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Read twice first, so that the answer is kept.
    profile(step.id, step.cookies);
    profile(step.id, step.cookies);
    step.write();
    EXPECT_EQ(field(step.id, step.cookies, step.field), step.want);
  }
  // The same pattern as in the loop, with a read before the write so that there is a kept answer
  // to outlive. A deleted profile has no field to compare, so the status is checked.
  profile(bob, "");
  outside("UPDATE users SET deleted_at = CURRENT_TIMESTAMP WHERE id = " + std::to_string(bob));
  EXPECT_EQ(profile(bob, "").first, 404);
}

// Two sessions of one account are followed through refused changes, which must leave both alone,
// and then through one accepted change, which must end the other session and keep the caller's.
TEST_P(AccountsOnEnginesTest, APasswordChangeEndsTheOtherSessionsButNotTheCallers) {
  const std::uint64_t id = Register("changer");
  const Tokens mine = SignIn("changer", id);
  const Tokens other = SignIn("changer", id);
  const std::string change = "/api/v1/user/password";
  struct Case {
    const char* name;
    std::string body;
    int status;
  } refused[] = {
      {"wrong current password", R"({"current_password":"nope","new_password":"a new one"})", 403},
      {"no current password", R"({"new_password":"a new one"})", 403},
      {"no new password",
       R"({"current_password":")" + std::string(kPassword) + R"(","new_password":""})", 400},
  };
  // A missing current password is answered like a wrong one, with 403; an empty new password gets
  // 400 even though the current one is right.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    HttpResponse r = Send("PUT", change, c.body, Cookies(mine.access, ""));
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  EXPECT_TRUE(Admitted(id, other)) << "a refused change ends nothing";

  HttpResponse r =
      Send("PUT", change,
           R"({"current_password":")" + std::string(kPassword) + R"(","new_password":"a new one"})",
           Cookies("", mine.refresh));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null,"message":"success","status":200})");
  // The change was made with the refresh cookie alone, yet the access token of the same session
  // must go on working, so the session is kept as a whole.
  EXPECT_TRUE(Admitted(id, mine));
  EXPECT_EQ(ChangeWith(id, "refresh_token", mine.refresh), 200);
  EXPECT_FALSE(Admitted(id, other));
  EXPECT_EQ(ChangeWith(id, "refresh_token", other.refresh), 401);
  EXPECT_EQ(SignInStatus("changer", kPassword), 500);
  EXPECT_EQ(SignInStatus("changer", "a new one"), 200);
  // The three refused attempts leave no row of this kind.
  EXPECT_EQ(AuditRows("password_change", id), 1);
  // Without cookies the answer is 401, not the 403 of a wrong current password: being signed in is
  // settled first.
  EXPECT_EQ(Send("PUT", change, R"({"current_password":"a","new_password":"b"})").status, 401);
}

TEST_P(AccountsOnEnginesTest, TheSessionListAndEndingSessions) {
  const std::uint64_t id = Register("lister");
  // The user agents tell the otherwise equal sessions apart in the list below.
  const Tokens laptop = SignIn("lister", id, kPassword, "Laptop/1.0");
  const Tokens phone = SignIn("lister", id, kPassword, "Phone/2.0");
  const Tokens tablet = SignIn("lister", id, kPassword, "Tablet/3.0");
  const std::uint64_t stranger = Register("stranger");
  const Tokens theirs = SignIn("stranger", stranger);

  // A body that is not JSON gives an empty array, so the size checks in the test report it instead
  // of an exception.
  const auto list = [&](const Tokens& as) {
    HttpResponse r = Send("GET", "/api/v1/user/sessions", "", Cookies(as.access, ""));
    EXPECT_EQ(r.status, 200) << r.body;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(r.body, ec);
    return ec ? boost::json::array{} : v.at("data").at("sessions").as_array();
  };
  // The registration's session and the three sign-ins, oldest first; the caller's marked.
  boost::json::array sessions = list(phone);
  ASSERT_EQ(sessions.size(), 4u);
  const char* agents[] = {"", "Laptop/1.0", "Phone/2.0", "Tablet/3.0"};
  // Filled in list order, so ids[2] is the phone's session, the caller's own, and ids[3] is the
  // tablet's. The steps below rely on these positions.
  std::uint64_t ids[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const auto& s = sessions[i].as_object();
    ids[i] = s.at("id").as_int64();
    EXPECT_EQ(s.at("user_agent").as_string(), agents[i]);
    EXPECT_EQ(s.at("current").as_bool(), i == 2);
    EXPECT_TRUE(std::regex_match(std::string(s.at("created_at").as_string()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(s.at("address").as_string(), "127.0.0.1");
    // The key must be there even for a session that was never used, where its value is null.
    EXPECT_TRUE(s.contains("last_used_at"));
  }
  // The caller's own session has been used; a session never used since has no last use.
  EXPECT_TRUE(sessions[2].at("last_used_at").is_string());
  // Session 0 comes from Register, which reads its token locally and never sends it back to the
  // server. The others were used once by SignIn.
  EXPECT_TRUE(sessions[0].at("last_used_at").is_null());

  // Ending one: the tablet's cookies stop working; an id that is not the caller's is not found.
  HttpResponse r = Send("DELETE", "/api/v1/user/sessions/" + std::to_string(ids[3]), "",
                        Cookies(phone.access, ""));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Admitted(id, tablet));
  // The list is oldest first, so the last entry is the stranger's sign-in, the session that
  // `theirs` belongs to.
  const std::uint64_t their_id = list(theirs).back().at("id").as_int64();
  // An id already ended, one of another account and one that was never given out get the same 404,
  // so the answer does not tell which ids exist.
  for (std::uint64_t missing : {ids[3], their_id, std::uint64_t{999999}}) {
    SCOPED_TRACE(missing);
    r = Send("DELETE", "/api/v1/user/sessions/" + std::to_string(missing), "",
             Cookies(phone.access, ""));
    EXPECT_EQ(r.status, 404) << r.body;
  }
  EXPECT_TRUE(Admitted(stranger, theirs));

  // Ending the others leaves the caller alone.
  r = Send("POST", "/api/v1/user/sessions/end-others", "", Cookies(phone.access, ""));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Admitted(id, phone));
  EXPECT_FALSE(Admitted(id, laptop));
  sessions = list(phone);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].at("id").as_int64(), static_cast<std::int64_t>(ids[2]));
  EXPECT_TRUE(Admitted(stranger, theirs));
  // Two rows for three ended sessions: one request ended the tablet's, and one ended the
  // registration's and the laptop's together. The three 404 answers add no row.
  EXPECT_EQ(AuditRows("session_end", id), 2);
  EXPECT_EQ(AuditRows("session_end", stranger), 0);
}

TEST_P(AccountsOnEnginesTest, APasswordResetByAMailedCode) {
  const std::uint64_t id = Register("forgetful");
  const Tokens before = SignIn("forgetful", id);
  const std::string request = "/api/v1/user/password/reset/request";
  const std::string reset = "/api/v1/user/password/reset";

  // The same answer for an address with an account and one without; only the first gets mail.
  HttpResponse known = Send("POST", request, R"({"email":"forgetful@example.com"})");
  HttpResponse unknown = Send("POST", request, R"({"email":"nobody@example.com"})");
  EXPECT_EQ(known.status, 200);
  // Equal bodies keep the route from telling which addresses have an account.
  EXPECT_EQ(known.body, unknown.body);
  EXPECT_EQ(known.body, R"({"data":{"success":true},"message":"success","status":200})");
  auto mails = smtp_->Received();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].meta_json.find("forgetful@example.com"), std::string::npos);
  auto code = accounts_test::CodeFromMailMeta(mails[0].meta_json);
  ASSERT_TRUE(code.has_value());

  const auto reset_with = [&](const std::string& email, const std::string& with_code,
                              const std::string& password) {
    return Send("POST", reset,
                R"({"email":")" + email + R"(","code":")" + with_code + R"(","new_password":")" +
                    password + R"("})");
  };
  // Picks a code that is sure to differ from the mailed one: "000000", or "111111" if the mailed
  // code happens to be "000000".
  const std::string wrong = *code == "000000" ? "111111" : "000000";
  // The code is right but was sent to another address, so it must not work for this one.
  EXPECT_EQ(reset_with("nobody@example.com", *code, "x-long-enough").status, 403);
  // Five wrong codes drop the code, so the right one no longer works either.
  for (int i = 0; i < 5; ++i) {
    HttpResponse r = reset_with("forgetful@example.com", wrong, "guessed password");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"data":null,"message":"Invalid email verification code","status":403})");
  }
  // The same code would have been accepted before the five wrong guesses; now it is refused, and
  // the check after it shows that the old session is untouched.
  EXPECT_EQ(reset_with("forgetful@example.com", *code, "guessed password").status, 403);
  EXPECT_TRUE(Admitted(id, before));

  // A new code sets the password once, and every session of the account ends.
  ASSERT_EQ(Send("POST", request, R"({"email":"forgetful@example.com"})").status, 200);
  mails = smtp_->Received();
  // The mailbox keeps what it has received, so the new mail is the second one, at index 1.
  ASSERT_EQ(mails.size(), 2u);
  code = accounts_test::CodeFromMailMeta(mails[1].meta_json);
  ASSERT_TRUE(code.has_value());
  HttpResponse r = reset_with("forgetful@example.com", *code, "remembered now");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Admitted(id, before));
  EXPECT_EQ(ChangeWith(id, "refresh_token", before.refresh), 401);
  EXPECT_EQ(SignInStatus("forgetful", kPassword), 500);
  EXPECT_EQ(SignInStatus("forgetful", "remembered now"), 200);
  // The password here would be acceptable, so the 403 comes from the code, which worked once just
  // above.
  EXPECT_EQ(reset_with("forgetful@example.com", *code, "again and again").status, 403) << "used up";
}

TEST_P(AccountsOnEnginesTest, FiftyRacingRegistrationsAnswerOnly200Or409) {
  constexpr int kRequests = 50;
  std::vector<int> statuses(kRequests, 0);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&, i] {
      // Half race for the user name, half for the address.
      const std::string name = i % 2 == 0 ? "racer" : "racer" + std::to_string(i);
      const std::string email = i % 2 == 0 ? "racer" + std::to_string(i) : "racer";
      const std::string body = R"({"username":")" + name + R"(","password":"password","email":")" +
                               email + R"(@example.com"})";
      // Each thread reports in and then spins until all 50 have, so that the requests leave close
      // together. Without this the first could finish before the last thread starts, and there
      // would be little to race.
      ready++;
      while (ready.load() < kRequests) std::this_thread::yield();
      auto r = Fetch(server_->port(), JsonRequest("POST", "/api/v1/user/register", body));
      // Each thread writes its own element and the joins come before the reading, so no lock is
      // needed. A transport failure becomes -1, which fails the check for 409 below.
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  int created = 0;
  for (int status : statuses) {
    if (status == 200) {
      ++created;
    } else {
      EXPECT_EQ(status, 409);
    }
  }
  // One account took the name, another the address.
  EXPECT_EQ(created, 2);
}

// Runs each TEST_P of the fixture once per engine. The lambda supplies the suffix of the test
// name, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, AccountsOnEnginesTest,
                         ::testing::Values(accounts_test::Engine::kSqlite,
                                           accounts_test::Engine::kPostgres),
                         [](const auto& p) {
                           return p.param == accounts_test::Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace folio::accounts
