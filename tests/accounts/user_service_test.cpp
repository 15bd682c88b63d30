/*
 * Runs UserService against a real database, once on SQLite and once on PostgreSQL, and covers
 * sign-in, registration, profile reads and updates, logout and account deletion. The service
 * object holds no data: what a call does depends on environment variables, the key-value store and
 * the database that the fixture sets up first. Most cases register an account, call the service,
 * and then look past the answer at the token claims, the session rows or the stored user.
 * Registration and sign-in each open a session, which the session counts take into account.
 */
#include "accounts/user_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "accounts_test_support.hpp"
#include "frame/service_error.hpp"
#include "persistence/errors.hpp"
#include "persistence/mapper.hpp"
#include "persistence/session_repo.hpp"
#include "persistence/user_repo.hpp"
#include "security/jwt.hpp"
#include "security/kv_store.hpp"
#include "security/password.hpp"
#include "support/process_state_scope.hpp"
#include "support/text_shape.hpp"

namespace folio::accounts {
namespace {

using accounts_test::Engine;
using accounts_test::Outcome;
using accounts_test::ScopedEnv;
using accounts_test::StderrCapture;
using accounts_test::TempDir;
using accounts_test::TestDatabase;

// One constant serves all the cases, since nothing is carried over inside it from one call to the
// next.
constexpr UserService kService{};

// The parameter is the database engine. Members are destroyed in reverse order of declaration, so
// db_ goes before the folder and the environment settings it was opened under.
class UserServiceTest : public ::testing::TestWithParam<Engine> {
 protected:
  // First, so that it outlives everything the case installs.
  folio::testing::ScopedProcessState process_state_;

  // The assertions are fatal, and GoogleTest skips the body of a case whose SetUp failed fatally,
  // so the cases can use db_ without checking it.
  void SetUp() override {
    ASSERT_TRUE(accounts_test::InstallTestStore());
    auto db = TestDatabase::Open(GetParam(), dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);
  }

  // Registers through the service, so it also opens a session. The empty verification code is
  // accepted because the fixture turns email verification off. On failure it records the error and
  // returns an empty response, which leaves the caller running with an id of 0.
  UserRegisterResp Register(const std::string& username, const std::string& email,
                            const std::string& password = "password") {
    auto resp = kService.UserRegister({username, username + " nick", password, email, ""});
    EXPECT_TRUE(resp.ok()) << resp.error().Text();
    return resp ? *resp : UserRegisterResp{};
  }

  // Counts every row, ended sessions included, since it does not filter on deleted_at.
  std::int64_t Sessions() { return db_->Count("SELECT count(*) FROM sessions").value(); }

  // These settings give each case the same start whatever the caller's environment holds. An
  // std::nullopt stands for an unset variable, which is not the same as an empty one. Cases
  // override single variables with a ScopedEnv of their own in a narrower scope.
  ScopedEnv secret_{"JWT_SECRET", accounts_test::kJwtSecret};
  ScopedEnv salt_{"PASSWORD_SALT", accounts_test::kPasswordSalt};
  ScopedEnv verification_{"ENABLE_EMAIL_VERIFICATION", "false"};
  ScopedEnv register_{"ENABLE_REGISTER", std::nullopt};
  ScopedEnv token_duration_{"TOKEN_DURATION", std::nullopt};
  ScopedEnv refresh_duration_{"REFRESH_TOKEN_DURATION", std::nullopt};
  TempDir dir_;
  // Declared after dir_, so the database is let go before the folder it was opened with.
  std::unique_ptr<TestDatabase> db_;
};

// Both spellings of the account must lead to the same user id, and the response gives the user
// name even when the address was typed.
TEST_P(UserServiceTest, SignInByUserNameOrEmailIssuesATokenPair) {
  const UserRegisterResp registered = Register("alice", "alice@example.com", "secret-words");
  for (const char* name : {"alice", "alice@example.com"}) {
    SCOPED_TRACE(name);
    auto resp = kService.UserLogin({name, "secret-words"});
    ASSERT_TRUE(resp.ok()) << resp.error().Text();
    EXPECT_EQ(resp->User.ID, registered.User.ID);
    EXPECT_EQ(resp->User.Username, "alice");

    // Parsing here looks at the token alone; whether the session is still live is asked separately
    // from the repository below.
    auto access = security::Jwt.ParseJsonWebTokenWithoutState(resp->Token);
    ASSERT_TRUE(access.ok());
    auto refresh = security::Jwt.ParseJsonWebTokenWithoutState(resp->RefreshToken);
    ASSERT_TRUE(refresh.ok());
    EXPECT_EQ(refresh->UserID, registered.User.ID);
    EXPECT_TRUE(refresh->Stateful);
    EXPECT_TRUE(testing::HasShape(refresh->SessionKey, std::string(64, '@')));
    EXPECT_EQ(persistence::repo::Session.IsSessionValid(refresh->SessionKey).value(), true);

    // The access token names the same session, so that ending it ends both.
    EXPECT_EQ(access->UserID, registered.User.ID);
    EXPECT_TRUE(access->Stateful);
    EXPECT_EQ(access->SessionKey, refresh->SessionKey);
  }
}

// The linked account is written straight through the repository, so it has neither a password nor
// a session. An empty password is turned down as a bad request before any account matters, while a
// non-empty one for that account fails just like a wrong password for bob. Sign-in compares names
// exactly, so "BOB" is not found, although a rename treats letter case as no difference.
TEST_P(UserServiceTest, SignInFailures) {
  Register("bob", "bob@example.com", "right-words");
  persistence::model::User linked;
  linked.Username = "linked";
  linked.Email = "linked@example.com";
  ASSERT_TRUE(persistence::repo::User.CreateUser(linked).ok());
  struct Case {
    const char* name;
    std::string username;
    std::string password;
    std::string want;
  } cases[] = {
      {"no such account", "nobody", "right-words", "404 not found"},
      {"empty name", "", "", "400 invalid request parameters"},
      {"name in other case", "BOB", "right-words", "404 not found"},
      {"wrong password", "bob", "wrong", "500 internal server error"},
      {"empty password", "bob", "", "400 invalid request parameters"},
      {"account without a password", "linked", "", "400 invalid request parameters"},
      {"account without a password, any password", "linked", "guess-words",
       "500 internal server error"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Outcome(kService.UserLogin({tc.username, tc.password})), tc.want);
  }
  EXPECT_EQ(Sessions(), 1);  // the registration's own
}

// The rows overlap on purpose to fix the order of the checks: the registration switch first, then
// the code, then uniqueness. The first row breaks all three rules and gets the answer for the
// switch; the second has a wrong code and a taken name and hears only about the code.
TEST_P(UserServiceTest, RegistrationRules) {
  Register("taken", "taken@example.com");
  struct Case {
    const char* name;
    // An empty string leaves registration on. For verification, "0" turns the check off just as
    // "false" does.
    const char* enable_register;
    const char* verification;
    UserRegisterReq req;
    std::string want;
  } cases[] = {
      {"registration off comes first",
       "false",
       "true",
       {"taken", "", "password", "taken@example.com", ""},
       "403 access forbidden"},
      {"wrong code, name taken",
       "true",
       "true",
       {"taken", "", "password", "x@example.com", "abcdef"},
       "403 Invalid email verification code"},
      {"missing code",
       "",
       "true",
       {"new1", "", "password", "new1@example.com", ""},
       "403 Invalid email verification code"},
      {"taken name",
       "",
       "false",
       {"taken", "", "password", "other@example.com", ""},
       "409 Username or email already exists"},
      {"taken address",
       "",
       "false",
       {"other", "", "password", "taken@example.com", ""},
       "409 Username or email already exists"},
      {"verification off ignores the code",
       "",
       "0",
       {"new2", "", "password", "new2@example.com", "zz"},
       "ok"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // These replace the fixture's values for one row only and are undone at the end of the
    // iteration.
    ScopedEnv enable("ENABLE_REGISTER", tc.enable_register);
    ScopedEnv verification("ENABLE_EMAIL_VERIFICATION", tc.verification);
    EXPECT_EQ(Outcome(kService.UserRegister(tc.req)), tc.want);
  }
  // Only "taken" and "new2" were stored, so none of the refused rows left an account behind.
  EXPECT_EQ(db_->Count("SELECT count(*) FROM users").value(), 2);
}

// With EMAIL_ENABLE set to "false" the request still succeeds and stores a code. The test fetches
// it from the key-value store, under the prefix followed by the address, in place of reading a
// mailbox.
TEST_P(UserServiceTest, RegistrationWithAMailedCode) {
  ScopedEnv verification("ENABLE_EMAIL_VERIFICATION", "true");
  ScopedEnv email("EMAIL_ENABLE", "false");
  ASSERT_TRUE(kService.RequestVerifyEmail({"coded@example.com"}).ok());
  auto code = security::KV.GetInstance().Get(kEmailVerificationCodePrefix +
                                             std::string("coded@example.com"));
  // Two things are checked, that the lookup worked and that it found a value, because **code below
  // unwraps both layers.
  ASSERT_TRUE(code.ok() && code->has_value());
  auto resp = kService.UserRegister({"coded", "", "password", "coded@example.com", **code});
  EXPECT_EQ(Outcome(resp), "ok");
}

// Compares the answer with what was stored. Role is "user" without being asked for, and gender and
// avatar start out empty.
TEST_P(UserServiceTest, RegisteredAccountShape) {
  const UserRegisterResp resp = Register("carol", "carol@example.com", "password");
  EXPECT_NE(resp.User.ID, 0u);
  EXPECT_EQ(resp.User.Username, "carol");
  EXPECT_EQ(resp.User.Nickname, "carol nick");
  EXPECT_EQ(resp.User.Email, "carol@example.com");
  EXPECT_EQ(resp.User.Role, "user");
  EXPECT_EQ(resp.User.Gender, "");
  EXPECT_EQ(resp.User.AvatarUrl, "");
  auto stored = persistence::repo::User.GetUserByID(resp.User.ID);
  ASSERT_TRUE(stored.ok());
  // A bcrypt hash of cost 10: the 7-character prefix and 53 more characters make the usual 60. The
  // plain password must not be what is stored.
  EXPECT_TRUE(testing::HasShape(stored->Password, "$2a$10$" + std::string(53, '?')));
  // Verification needs the same salt that PASSWORD_SALT held at registration, since the salt goes
  // into the check next to the hash.
  EXPECT_TRUE(
      security::Password.VerifyPassword("password", stored->Password, accounts_test::kPasswordSalt));
  EXPECT_EQ(Sessions(), 1);
  auto refresh = security::Jwt.ParseJsonWebTokenWithoutState(resp.RefreshToken);
  ASSERT_TRUE(refresh.ok());
  EXPECT_EQ(refresh->UserID, resp.User.ID);
}

TEST_P(UserServiceTest, EachSignInAddsASession) {
  Register("dave", "dave@example.com", "password");
  auto first = kService.UserLogin({"dave", "password"});
  auto second = kService.UserLogin({"dave", "password"});
  ASSERT_TRUE(first.ok() && second.ok());
  auto a = security::Jwt.ParseJsonWebTokenWithoutState(first->RefreshToken);
  auto b = security::Jwt.ParseJsonWebTokenWithoutState(second->RefreshToken);
  ASSERT_TRUE(a.ok() && b.ok());
  // Different keys, both still valid: a second sign-in neither reuses nor ends the first.
  EXPECT_NE(a->SessionKey, b->SessionKey);
  EXPECT_TRUE(persistence::repo::Session.IsSessionValid(a->SessionKey).value());
  EXPECT_TRUE(persistence::repo::Session.IsSessionValid(b->SessionKey).value());
  // One session from the registration and two from the sign-ins.
  EXPECT_EQ(Sessions(), 3);
}

// With "2" and "5" set, the access token lives 2 hours and the refresh token 5. Text that is no
// number falls back to the same 24 and 30 hours as an unset variable.
TEST_P(UserServiceTest, TokenLifetimesAreHours) {
  struct Case {
    const char* name;
    std::optional<std::string> token_duration;
    std::optional<std::string> refresh_duration;
    std::chrono::hours access_hours;
    std::chrono::hours refresh_hours;
  } cases[] = {
      {"defaults", std::nullopt, std::nullopt, std::chrono::hours(24), std::chrono::hours(30)},
      {"set", "2", "5", std::chrono::hours(2), std::chrono::hours(5)},
      {"unparsable", "abc", "x", std::chrono::hours(24), std::chrono::hours(30)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScopedEnv token("TOKEN_DURATION", tc.token_duration);
    ScopedEnv refresh("REFRESH_TOKEN_DURATION", tc.refresh_duration);
    // No account is registered in this case, so issuing a pair does not depend on user 42
    // existing.
    auto pair = kService.generate2Token(42);
    ASSERT_TRUE(pair.ok());
    auto access = security::Jwt.ParseJsonWebTokenWithoutState(pair->Token);
    auto renewal = security::Jwt.ParseJsonWebTokenWithoutState(pair->RefreshToken);
    ASSERT_TRUE(access.ok() && renewal.ok());
    // The lifetime is taken from the token's own two timestamps, so the result does not depend on
    // when the test runs.
    EXPECT_EQ(*access->ExpirationTime - *access->IssuedAt, tc.access_hours);
    EXPECT_EQ(*renewal->ExpirationTime - *renewal->IssuedAt, tc.refresh_hours);
  }
}

// Erin is registered while both secrets are set, and each block then blanks one of them. Callers
// get only the general 500 text; the reason goes to stderr, where the capture picks it up.
TEST_P(UserServiceTest, MissingSecretsAnswer500) {
  Register("erin", "erin@example.com", "password");
  {
    ScopedEnv salt("PASSWORD_SALT", "");
    StderrCapture log;
    EXPECT_EQ(Outcome(kService.UserLogin({"erin", "password"})), "500 internal server error");
    EXPECT_EQ(Outcome(kService.UserRegister({"frank", "", "password", "frank@example.com", ""})),
              "500 internal server error");
    EXPECT_NE(log.Text().find("Failed to hash password:"), std::string::npos) << log.Text();
  }
  {
    // The salt is back by now, so the password check passes and the failure comes from making the
    // tokens. For a registration that is after the user row was written.
    ScopedEnv secret("JWT_SECRET", "");
    StderrCapture log;
    EXPECT_EQ(Outcome(kService.UserLogin({"erin", "password"})), "500 internal server error");
    EXPECT_NE(log.Text().find("Failed to generate tokens: "), std::string::npos) << log.Text();
    // The new account stays, without a session.
    EXPECT_EQ(Outcome(kService.UserRegister({"gina", "", "password", "gina@example.com", ""})),
              "500 internal server error");
  }
  // Still just erin's first session: none of the failed calls left one behind.
  EXPECT_EQ(Sessions(), 1);
  EXPECT_TRUE(persistence::repo::User.CheckUsernameExists("gina").value());
}

// Covers the bad id, the unknown id and then who may see the address. The viewer is the second
// request field; leaving it out or passing 0 means nobody is signed in. A viewer id that matches
// no account is treated like an anonymous one and is not an error.
TEST_P(UserServiceTest, GetUser) {
  const UserRegisterResp resp = Register("hank", "hank@example.com");
  EXPECT_EQ(Outcome(kService.GetUser({0})), "400 user_id is required");
  EXPECT_EQ(Outcome(kService.GetUser({resp.User.ID + 100})), "404 not found");
  // Created through the repository to get the admin role, since registration gives "user".
  // CreateUser fills in admin.ID, which the table below uses as a viewer.
  persistence::model::User admin;
  admin.Username = "root";
  admin.Email = "root@example.com";
  admin.Role = "admin";
  ASSERT_TRUE(persistence::repo::User.CreateUser(admin).ok());
  const UserRegisterResp other = Register("ines", "ines@example.com");
  struct Case {
    const char* name;
    std::uint64_t viewer;
    std::string email;
  } cases[] = {
      {"anonymous", 0, ""},
      {"another member", other.User.ID, ""},
      {"a viewer that does not exist", other.User.ID + 100, ""},
      {"the account itself", resp.User.ID, "hank@example.com"},
      {"an admin", admin.ID, "hank@example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = kService.GetUser({resp.User.ID, c.viewer});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->User.Username, "hank");
    // Only the account itself and an admin get the address. Others get an empty string in an
    // otherwise normal answer.
    EXPECT_EQ(got->User.Email, c.email);
    EXPECT_EQ(got->User.Role, "user");
  }
}

// An empty field means "leave as it is", so this call has no way to blank a value again. The
// request fields are id, user name, nickname, avatar and gender, in that order.
TEST_P(UserServiceTest, UpdateUserSetsOnlyNonEmptyFields) {
  const UserRegisterResp ivy = Register("ivy", "ivy@example.com");
  Register("jack", "jack@example.com");
  UpdateUserReq nickname_only{ivy.User.ID, "", "Ivy!", "", ""};
  EXPECT_EQ(Outcome(kService.UpdateUser(nickname_only)), "ok");
  auto after = persistence::repo::User.GetUserByID(ivy.User.ID).value();
  EXPECT_EQ(after.Nickname, "Ivy!");
  EXPECT_EQ(after.Username, "ivy");
  EXPECT_EQ(after.AvatarUrl, "");
  EXPECT_EQ(after.Gender, "");

  UpdateUserReq all{ivy.User.ID, "ivy2", "n", "https://a.example/i.png", "f"};
  EXPECT_EQ(Outcome(kService.UpdateUser(all)), "ok");
  after = persistence::repo::User.GetUserByID(ivy.User.ID).value();
  EXPECT_EQ(after.Username, "ivy2");
  EXPECT_EQ(after.AvatarUrl, "https://a.example/i.png");
  EXPECT_EQ(after.Gender, "f");
  // Address and role have no place in the request, so they must come through the full update
  // untouched.
  EXPECT_EQ(after.Email, "ivy@example.com");
  EXPECT_EQ(after.Role, "user");

  // An id that matches no account is not an error; the update changes nothing and answers ok.
  EXPECT_EQ(Outcome(kService.UpdateUser({ivy.User.ID + 100, "x", "", "", ""})), "ok");

  // A taken name, in any letter case or look-alike form, is a conflict; the rules hold for a
  // changed name as for a new one.
  struct Case {
    // The escaped bytes in the full-width row are U+FF4A, U+FF41, U+FF43 and U+FF4B, which spell
    // "jack" in full-width letters, so names must be folded before they are compared.
    const char* name;
    std::string username;
    std::string nickname;
    std::string want;
  } cases[] = {
      {"taken", "jack", "", "409 Username or email already exists"},
      {"taken in other case", "JACK", "", "409 Username or email already exists"},
      {"taken in full-width letters", "\xef\xbd\x8a\xef\xbd\x81\xef\xbd\x83\xef\xbd\x8b", "",
       "409 Username or email already exists"},
      {"an address", "jack@example.com", "", "400 invalid request parameters"},
      {"only blanks", " \t ", "", "400 invalid request parameters"},
      {"too long", std::string(65, 'x'), "", "400 invalid request parameters"},
      {"nickname too long", "", std::string(65, 'n'), "400 invalid request parameters"},
      {"own name in other case", "IVY2", "", "ok"},
  };
  // All rows act on ivy, who is called "ivy2" by now. The refused rows must leave that name alone,
  // because the last one relies on it: changing only the case of one's own name is no conflict
  // with oneself.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Outcome(kService.UpdateUser({ivy.User.ID, tc.username, tc.nickname, "", ""})),
              tc.want);
  }
  // The name is stored as typed; folding serves only the comparison.
  EXPECT_EQ(persistence::repo::User.GetUserByID(ivy.User.ID)->Username, "IVY2");
}

// Goes through three logouts: tokens that do not verify, an access token alone, and a matching
// pair.
TEST_P(UserServiceTest, LogoutEndsTheSessionsOfValidStatefulTokens) {
  Register("kate", "kate@example.com", "password");
  auto signed_in = kService.UserLogin({"kate", "password"});
  ASSERT_TRUE(signed_in.ok());
  auto refresh = security::Jwt.ParseJsonWebTokenWithoutState(signed_in->RefreshToken).value();

  // Tokens that do not verify end nothing and are no error.
  EXPECT_EQ(Outcome(kService.UserLogout({"garbage", signed_in->RefreshToken + "x"})), "ok");
  // The added "x" spoils the signature, so the real session key inside that token was not acted
  // on.
  EXPECT_TRUE(persistence::repo::Session.IsSessionValid(refresh.SessionKey).value());

  // A renewed access token carries the session too.
  auto renewed =
      security::Jwt.NewClaims(refresh.UserID, refresh.SessionKey, true, std::chrono::hours(1))
          .ToString()
          .value();
  // The refresh token is empty here, so the access token alone has to end the session.
  EXPECT_EQ(Outcome(kService.UserLogout({renewed, ""})), "ok");
  EXPECT_FALSE(persistence::repo::Session.IsSessionValid(refresh.SessionKey).value());

  auto again = kService.UserLogin({"kate", "password"}).value();
  auto key = security::Jwt.ParseJsonWebTokenWithoutState(again.RefreshToken)->SessionKey;
  // Both tokens name one session, and ending it through the first must not make the second an
  // error.
  EXPECT_EQ(Outcome(kService.UserLogout({again.Token, again.RefreshToken})), "ok");
  EXPECT_FALSE(persistence::repo::Session.IsSessionValid(key).value());
}

// Such an account has no password to confirm a deletion with, so a recent sign-in takes its place.
// The test opens two sessions, makes one of them old and tries each kind of caller.
TEST_P(UserServiceTest, AnAccountWithoutAPasswordDeletesItselfOnlyRightAfterASignIn) {
  persistence::model::User linked;
  linked.Username = "linked";
  linked.Email = "linked@idp.example";
  ASSERT_TRUE(persistence::repo::User.CreateUser(linked).ok());
  // Each call opens a new session for the linked account and returns its key, read from the access
  // token.
  const auto session_of = [&] {
    auto pair = kService.generate2Token(linked.ID);
    EXPECT_TRUE(pair.ok());
    return security::Jwt.ParseJsonWebTokenWithoutState(pair->Token).value().SessionKey;
  };
  const std::string old_key = session_of();
  const std::string fresh_key = session_of();
  // The first sign-in was eleven minutes ago.
  const persistence::Value params[] = {
      persistence::Value(std::chrono::system_clock::now() - std::chrono::minutes(11)),
      persistence::Value(old_key)};
  // Written directly to the table to backdate created_at, so the test need not wait. Only the old
  // key's row changes; the other session stays fresh.
  ASSERT_TRUE(persistence::mapper_detail::WriteInTransaction(
      *persistence::GetDB(), "UPDATE sessions SET created_at = ? WHERE session_key = ?", params,
      std::source_location::current()));

  struct Case {
    const char* name;
    // The user id and session key that the caller's token would carry. The third row joins a fresh
    // key to a different id, which shows that the key alone does not grant the deletion.
    Caller by;
    std::string want;
  } cases[] = {
      {"a sign-in eleven minutes old", {linked.ID, old_key}, "403 access forbidden"},
      {"a token that names no session", {linked.ID, ""}, "403 access forbidden"},
      {"another account's id", {linked.ID + 1, fresh_key}, "403 access forbidden"},
      {"a fresh sign-in", {linked.ID, fresh_key}, "ok"},
  };
  // Order matters: the successful row comes last, because it removes the account the refusals are
  // tested on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Outcome(kService.DeleteUser({c.by, linked.ID, ""})), c.want);
  }
  EXPECT_TRUE(
      persistence::repo::User.GetUserByID(linked.ID).error().Is(persistence::RecordNotFound()));
  // Deleting the account ended all its sessions, the old one included. The condition is needed
  // because ended sessions may remain as rows marked with deleted_at.
  EXPECT_EQ(db_->Count("SELECT count(*) FROM sessions WHERE deleted_at IS NULL").value(), 0);
}

// Runs each case once per engine. The lambda supplies the last part of the test name, which
// GoogleTest limits to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, UserServiceTest,
                         ::testing::Values(Engine::kSqlite, Engine::kPostgres), [](const auto& p) {
                           return p.param == Engine::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace folio::accounts
