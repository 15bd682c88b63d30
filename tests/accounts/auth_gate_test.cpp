/*
 * Sends access and refresh tokens as cookies to a running account server and judges the status,
 * the body and the Set-Cookie fields that come back. The fixture has the SQLite database write its
 * statements to a log file, so comparing line counts around a request shows whether the gate asked
 * the database. Tokens with a real session come from generate2Token; Sign makes the ones whose
 * claims a case has to choose itself. One case runs the handler chain directly instead of over
 * HTTP, because it depends on staying on one thread.
 */
#include "accounts/auth_gate.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "accounts/session_cache.hpp"
#include "accounts/user_service.hpp"
#include "accounts_test_support.hpp"
#include "persistence/mapper.hpp"
#include "persistence/record_mappings.hpp"
#include "persistence/user_repo.hpp"
#include "security/jwt.hpp"
#include "support/process_state_scope.hpp"

namespace folio::accounts {
namespace {

using accounts_test::Engine;
using accounts_test::JsonRequest;
using accounts_test::ScopedEnv;
using accounts_test::SetCookieField;
using accounts_test::SetCookieValue;
using accounts_test::TempDir;
using accounts_test::TestDatabase;
using testing::Fetch;
using testing::HttpResponse;

constexpr UserService kService{};
constexpr char kUnauthorized[] = R"({"data":null,"message":"unauthorized access","status":401})";

// Signs claims without storing a session, so a stateful token made here names a session the
// database has no row for. The token expires at now + lifetime, which lets a caller backdate it
// through now.
std::string Sign(std::uint64_t user_id, std::string session_key, bool stateful,
                 std::chrono::seconds lifetime,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  return security::Jwt.NewClaims(user_id, std::move(session_key), stateful, lifetime, now)
      .ToString()
      .value();
}

// Issued two hours ago for one hour, so it ran out an hour ago while its signature still holds.
std::string Expired(std::uint64_t user_id) {
  return Sign(user_id, "", false, std::chrono::hours(1),
              std::chrono::system_clock::now() - std::chrono::hours(2));
}

class AuthGateTest : public ::testing::Test {
 protected:
  // First, so that it outlives everything the case installs.
  folio::testing::ScopedProcessState process_state_;

  // The order matters: the log file must be open before the database takes its descriptor, and the
  // account must be saved before a token pair is made for it, since its session admits for a live
  // account alone.
  void SetUp() override {
    ASSERT_TRUE(accounts_test::InstallTestStore());
    log_path_ = dir_.path() + "/statements.log";
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(log_fd_, 0);
    auto db = TestDatabase::Open(Engine::kSqlite, dir_.path(), log_fd_);
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);
    auto server = accounts_test::StartAccountServer();
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
    // Sessions admit only for a live account.
    persistence::model::User user;
    // The id is set by hand because whoami answers with it and the cases compare the body with
    // "42".
    user.ID = kUser;
    user.Username = "gatekeeper";
    user.Email = "gatekeeper@example.com";
    ASSERT_TRUE(persistence::Save(*persistence::GetDB(), user).ok());
    auto pair = kService.generate2Token(kUser);
    ASSERT_TRUE(pair.ok());
    pair_ = *pair;
  }
  // Goes from user to used: the server stops before the database its handlers query, and the
  // database closes before the descriptor it logs to.
  void TearDown() override {
    server_.reset();
    db_.reset();
    if (log_fd_ >= 0) ::close(log_fd_);
  }

  // Statement-log lines written so far.
  int Statements() const {
    // Reads the file from its beginning on each call. The total includes what SetUp caused, so
    // callers compare two readings and do not look at the number itself.
    std::ifstream in(log_path_);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  // An empty string sends no Cookie header at all, which differs from sending empty cookies. A
  // failed fetch is reported and yields a default response, so the caller's checks fail without a
  // bad dereference.
  HttpResponse Get(const std::string& cookies) {
    testing::HttpRequest request;
    request.target = "/api/v1/user/whoami";
    if (!cookies.empty()) request.headers.emplace_back("Cookie", cookies);
    auto response = Fetch(server_->Port(), request);
    EXPECT_TRUE(response.ok());
    return response ? *response : HttpResponse{};
  }

  static constexpr std::uint64_t kUser = 42;
  // These guards stand before db_ and server_, so the settings are put back only after both are
  // gone. With the durations unset the defaults apply, and the max-age of 300 expected below
  // depends on that.
  ScopedEnv secret_{"JWT_SECRET", accounts_test::kJwtSecret};
  ScopedEnv token_duration_{"TOKEN_DURATION", std::nullopt};
  ScopedEnv refresh_duration_{"REFRESH_TOKEN_DURATION", std::nullopt};
  TempDir dir_;
  std::string log_path_;
  int log_fd_ = -1;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<frame::Server> server_;
  TokenPair pair_;
};

TEST_F(AuthGateTest, AccessTokenAdmitsWithoutAQueryPerRequestOrACookie) {
  // The first use asks the database (and records the use); the next ones within the bound
  // are answered from memory.
  HttpResponse r = Get("token=" + pair_.Token + "; refresh_token=garbage");
  EXPECT_EQ(r.status, 200);
  const auto start = std::chrono::steady_clock::now();
  const int before = Statements();
  for (int i = 0; i < 5; ++i) {
    r = Get("token=" + pair_.Token + "; refresh_token=garbage");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "42");
    EXPECT_TRUE(r.Headers("Set-Cookie").empty());
  }
  // The count is judged only when the five requests finished within the staleness bound; a slower
  // run may rightly ask the database again.
  if (std::chrono::steady_clock::now() - start < kMaxSessionStaleness) {
    EXPECT_EQ(Statements(), before);
  }
}

TEST_F(AuthGateTest, AStatelessAccessTokenFromBeforeAdmitsWithoutAQuery) {
  const int before = Statements();
  // A token that is not stateful and has an empty session key leaves nothing to look up, so
  // signature and expiry decide alone.
  HttpResponse r = Get("token=" + Sign(kUser, "", false, std::chrono::hours(1)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "42");
  EXPECT_EQ(Statements(), before);
}

TEST_F(AuthGateTest, RefreshTokenAdmitsAndRenewsAfterTheHandler) {
  // The expired access token belongs to user 7 and the refresh token to user 42. The expected body
  // "42" therefore shows that the identity comes from the refresh token and not from the stale
  // one.
  struct Case {
    const char* name;
    std::string cookies;
  } cases[] = {
      {"no access token", "refresh_token=" + pair_.RefreshToken},
      {"expired access token", "token=" + Expired(7) + "; refresh_token=" + pair_.RefreshToken},
      {"empty access token", "token=; refresh_token=" + pair_.RefreshToken},
      {"quoted refresh token", "refresh_token=\"" + pair_.RefreshToken + "\""},
  };
  const auto refresh = security::Jwt.ParseJsonWebTokenWithoutState(pair_.RefreshToken).value();
  // Every use asks the database; the first one also records the use.
  ScopedEnv uncached(kSessionStalenessSetting, "0");
  ASSERT_EQ(Get("refresh_token=" + pair_.RefreshToken).status, 200);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int before = Statements();
    HttpResponse r = Get(tc.cookies);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "42");
    EXPECT_EQ(Statements(), before + 1);  // the one session look-up
    ASSERT_EQ(r.Headers("Set-Cookie").size(), 1u);
    auto field = SetCookieField(r, "token");
    ASSERT_TRUE(field.has_value());
    EXPECT_TRUE(field->ends_with("; max-age=300; path=/; HttpOnly; secure; SameSite=Lax"))
        << *field;
    auto renewed = security::Jwt.ParseJsonWebTokenWithoutState(*SetCookieValue(r, "token"));
    ASSERT_TRUE(renewed.ok());
    EXPECT_EQ(renewed->UserID, kUser);
    // The renewed token carries the same session key, so it depends on the same session row as the
    // refresh token it came from.
    EXPECT_EQ(renewed->SessionKey, refresh.SessionKey);
    EXPECT_TRUE(renewed->Stateful);
    // The token itself lasts 30 hours although its cookie is dropped after 300 seconds: the two
    // lifetimes are separate.
    EXPECT_EQ(*renewed->ExpirationTime - *renewed->IssuedAt, std::chrono::hours(30));
  }
}

TEST_F(AuthGateTest, Refusals) {
  // Called on the spot, so the other secret is in force just while this token is signed. By the
  // time the server sees the token the fixture's secret is back and the signature does not match.
  const auto other_secret = [&] {
    ScopedEnv other("JWT_SECRET", "another-secret");
    return Sign(kUser, "", false, std::chrono::hours(1));
  }();
  // Correctly signed and not expired, so the missing session row is the one ground for refusing
  // it.
  const auto unknown_session = Sign(kUser, std::string(64, 'a'), true, std::chrono::hours(1));
  // In the last case the second token cookie would admit on its own; the refusal shows that the
  // gate does not go on to it after a bad first one.
  struct Case {
    const char* name;
    std::string cookies;
  } cases[] = {
      {"no cookies", ""},
      {"cleared cookies", "token=; refresh_token="},
      {"garbage", "token=abc; refresh_token=def"},
      {"wrongly signed", "token=" + other_secret + "; refresh_token=" + other_secret},
      {"session row missing", "refresh_token=" + unknown_session},
      {"expired refresh token", "refresh_token=" + Expired(kUser)},
      {"second token cookie is not looked at", "token=bad; token=" + pair_.Token},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpResponse r = Get(tc.cookies);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorized);
    EXPECT_TRUE(r.Headers("Set-Cookie").empty());
  }
}

TEST_F(AuthGateTest, FirstOfTwoTokenCookiesIsTheOneJudged) {
  // The mirror of the last refusal: the same two cookies, good one first. No Set-Cookie comes
  // back, so the access token admitted the request and no renewal took place.
  HttpResponse r = Get("token=" + pair_.Token + "; token=bad");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.Headers("Set-Cookie").empty());
}

TEST_F(AuthGateTest, StatelessRefreshTokenIsAdmittedWithoutAQuery) {
  const int before = Statements();
  // The fixture saves no account with id 9, so a stateless token is taken at its word without a
  // check that the user exists.
  HttpResponse r = Get("refresh_token=" + Sign(9, "", false, std::chrono::hours(1)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "9");
  EXPECT_EQ(Statements(), before);
  auto renewed = security::Jwt.ParseJsonWebTokenWithoutState(*SetCookieValue(r, "token"));
  ASSERT_TRUE(renewed.ok());
  // Renewal keeps the kind of token: a stateless refresh token gives a stateless access token.
  EXPECT_FALSE(renewed->Stateful);
  EXPECT_EQ(renewed->UserID, 9u);
}

// Renewals are signed once a second per identity and thread; each must be what a fresh signing
// gives. The chain runs here, so that one thread renews every case.
TEST_F(AuthGateTest, RenewedTokensAreWhatAFreshSigningGives) {
  const frame::HandlerChain chain = {UseAuth(), [](frame::Context& c) { c.AppendBody("ok"); }};
  // Each step repeats or changes one thing a remembered token depends on: the same user again,
  // another user, back to the first, another secret, and back. A token kept from the step before
  // and handed out wrongly would differ from the fresh one.
  struct Case {
    const char* name;
    std::uint64_t user;
    const char* secret;
  } cases[] = {
      {"first", 9, nullptr},
      {"again", 9, nullptr},
      {"another user", 10, nullptr},
      {"first again", 9, nullptr},
      {"rotated secret", 9, "rotated"},
      {"back", 9, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Lives for one round of the loop, so the fixture's secret returns by itself. It is set before
    // the refresh token is signed, so the gate checks that token with the same secret and admits
    // it.
    std::optional<ScopedEnv> rotated;
    if (tc.secret != nullptr) rotated.emplace("JWT_SECRET", tc.secret);
    frame::Context c;
    c.Reset("GET", "/",
            {{"Cookie", "refresh_token=" + Sign(tc.user, "", false, std::chrono::hours(1))}}, "");
    c.Run(&chain);
    ASSERT_EQ(c.ResponseBody(), "ok");
    std::string token;
    for (const auto& [name, field] : c.SetCookies()) {
      // The field starts with "token=", six characters, and the value ends at the first semicolon.
      // For "token=abc; path=/" the semicolon is at 9, so 9 - 6 = 3 characters are taken: "abc".
      if (name == "token") token = field.substr(6, field.find(';') - 6);
    }
    auto renewed = security::Jwt.ParseJsonWebTokenWithoutState(token);
    ASSERT_TRUE(renewed.ok()) << renewed.error().Text();
    EXPECT_EQ(renewed->UserID, tc.user);
    // Signs again with the issue time read from the renewed token, so the comparison does not
    // depend on the clock. Equal text also requires that signing the same claims twice gives the
    // same result.
    auto fresh =
        security::Jwt.NewClaims(tc.user, "", false, std::chrono::hours(30), *renewed->IssuedAt)
            .ToString();
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(token, *fresh);
  }
}

TEST_F(AuthGateTest, ZeroTokenDurationMakesSessionCookies) {
  // The server is already running when this is set, so the value has to be read after start-up to
  // count. With zero the cookie gets no max-age, and a browser keeps it for its session.
  ScopedEnv zero("TOKEN_DURATION", "0");
  HttpResponse r = Get("refresh_token=" + pair_.RefreshToken);
  EXPECT_EQ(r.status, 200);
  auto field = SetCookieField(r, "token");
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->find("max-age"), std::string::npos) << *field;
}

TEST_F(AuthGateTest, RenewalFollowsErrorAnswersToo) {
  persistence::model::User owner;
  owner.Username = "owner";
  owner.Email = "owner@example.com";
  // Also fills in owner.ID, which the token pair and the target path below are built from.
  ASSERT_TRUE(persistence::repo::User.CreateUser(owner).ok());
  auto pair = kService.generate2Token(owner.ID).value();
  // One past the caller's own id is someone else's account, so the gate admits the request and the
  // handler then answers 403. The renewed cookie must come with that answer too.
  const std::string other = "/api/v1/user/u/" + std::to_string(owner.ID + 1);
  auto r = Fetch(server_->Port(), JsonRequest("PUT", other, R"({"nickname":"x"})",
                                              "refresh_token=" + pair.RefreshToken));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"data":null,"message":"access forbidden","status":403})");
  auto renewed = security::Jwt.ParseJsonWebTokenWithoutState(SetCookieValue(*r, "token").value());
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(renewed->UserID, owner.ID);
}

TEST_F(AuthGateTest, SignOutThroughTheRefreshPathStaysSignedOut) {
  auto r = Fetch(server_->Port(), JsonRequest("POST", "/api/v1/user/logout", "",
                                              "refresh_token=" + pair_.RefreshToken));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"data":null,"message":"success","status":200})");
  // The whole list is compared because this request came in through the refresh path, where a
  // renewal normally follows the handler. A renewed token next to the two clearing fields would
  // sign the user straight back in.
  EXPECT_EQ(r->Headers("Set-Cookie"),
            (std::vector<std::string>{"token=; path=/; HttpOnly; secure; SameSite=Lax",
                                      "refresh_token=; path=/; HttpOnly; secure; SameSite=Lax"}));

  // The refresh token, kept elsewhere, no longer admits anything.
  EXPECT_EQ(Get("refresh_token=" + pair_.RefreshToken).status, 401);
}

TEST(IsStatefulJwtValidTest, OnlyStatefulClaimsNeedTheDatabase) {
  security::Claims claims;
  claims.Stateful = false;
  EXPECT_EQ(isStatefulJwtValid(claims).value(), true);
  // With no database open a stateful claim is never judged valid.
  claims.Stateful = true;
  claims.SessionKey = "k";
  auto valid = isStatefulJwtValid(claims);
  // An error and a plain false both pass; what must not happen is a successful true.
  EXPECT_FALSE(valid.ok() && *valid);
}

}  // namespace
}  // namespace folio::accounts
