/*
 * Sends real HTTP requests to an account server that runs inside the test process and compares
 * status, body and cookies with the expected text. Each case gets its own SQLite database in a
 * temporary directory, and its accounts are prepared through the service and the repository
 * directly, without going over HTTP. Access tokens are made the same way and sent as a cookie. The
 * environment has to be set before the server starts, and the server has to stop before the
 * database goes away.
 */
#include "app/user_handlers.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <vector>

#include "accounts_test_support.hpp"
#include "persistence/user_repo.hpp"
#include "security/jwt.hpp"
#include "support/process_state_scope.hpp"

namespace folio::app {
namespace {

using accounts_test::JsonRequest;
using accounts_test::ScopedEnv;
using accounts_test::SetCookieValue;
using accounts_test::TempDir;
using accounts_test::TestDatabase;
using testing::HttpRequest;
using testing::HttpResponse;

// Used beside the server to prepare accounts and tokens. Both sides run in one process with the
// same JWT_SECRET, which is why the server accepts tokens made here.
constexpr accounts::UserService kService{};
constexpr char kInvalidParameters[] =
    R"({"data":null,"message":"invalid request parameters","status":400})";

// Builds the expected body by plain concatenation, with no escaping: message must need none, and
// data must already be JSON. Envelope(404, "not found") gives {"data":null,"message":"not
// found","status":404}.
std::string Envelope(int status, const std::string& message, const std::string& data = "null") {
  return R"({"data":)" + data + R"(,"message":")" + message + R"(","status":)" +
         std::to_string(status) + "}";
}

// Members are constructed in the order they are declared and before SetUp runs, so the environment
// and the directory are ready when the database opens and the server starts. Destruction runs the
// other way round.
class UserHandlersTest : public ::testing::Test {
 protected:
  // First, so that it outlives everything the case installs.
  folio::testing::ScopedProcessState process_state_;

  // The order matters: store and database come first, so the server has both from its first
  // request. A failed assertion returns early and leaves the later pointers null, which TearDown
  // can handle.
  void SetUp() override {
    ASSERT_TRUE(accounts_test::InstallTestStore());
    auto db = TestDatabase::Open(accounts_test::Engine::kSqlite, dir_.path());
    ASSERT_TRUE(db.ok()) << db.error().Text();
    db_ = std::move(*db);
    auto server = accounts_test::StartAccountServer();
    ASSERT_TRUE(server.ok()) << server.error().Text();
    server_ = std::move(*server);
  }
  // The server goes first, so that no request is still being handled when the database is closed.
  void TearDown() override {
    server_.reset();
    db_.reset();
  }

  // A transport failure is recorded and answered with a default response, so the caller's checks
  // go on and fail instead of reading a missing value.
  HttpResponse Send(const HttpRequest& request) {
    auto response = testing::Fetch(server_->Port(), request);
    EXPECT_TRUE(response.ok()) << response.error().Text();
    return response ? *response : HttpResponse{};
  }

  // A user written straight into the table (no password), for profile routes.
  std::uint64_t AddUser(const std::string& name) {
    persistence::model::User user;
    user.Username = name;
    user.Nickname = name + " nick";
    user.Email = name + "@example.com";
    user.AvatarUrl = "https://img.example/" + name;
    user.Gender = "x";
    EXPECT_TRUE(persistence::repo::User.CreateUser(user).ok());
    // Callers build paths and tokens from this number, so they rely on CreateUser having filled in
    // the ID of the new row.
    return user.ID;
  }

  // Makes a genuine token for whatever id is given, without looking the account up. That lets a
  // case present a valid token whose account does not exist. Only the access cookie is sent, not
  // the refresh one.
  std::string AccessCookie(std::uint64_t user_id) {
    return "token=" + kService.generate2Token(user_id).value().Token;
  }

  ScopedEnv secret_{"JWT_SECRET", accounts_test::kJwtSecret};
  ScopedEnv salt_{"PASSWORD_SALT", accounts_test::kPasswordSalt};
  ScopedEnv verification_{"ENABLE_EMAIL_VERIFICATION", "false"};
  ScopedEnv email_{"EMAIL_ENABLE", std::nullopt};
  // Declared before the database, so that the directory holding its files is removed only after
  // the database is closed.
  TempDir dir_;
  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<frame::Server> server_;
};

// The content type decides how the body is read: its letter case and a charset parameter make no
// difference, and unknown JSON keys are ignored. Broken JSON, a number where a string belongs and
// a protobuf body all give 400. In the protobuf row the literal is split because a hex escape
// takes in as many hex digits as follow, and the first letter of ann is one.
TEST_F(UserHandlersTest, LoginBinding) {
  ASSERT_TRUE(kService.UserRegister({"ann", "Ann", "password", "ann@example.com", ""}).ok());
  const std::string body = R"({"username":"ann","password":"password"})";
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    int status;
  } cases[] = {
      {"json", "application/json", body, 200},
      {"capitals and a charset", "Application/JSON; charset=UTF-8", body, 200},
      {"text/plain is not read", "text/plain", body, 400},
      {"truncated json", "application/json", "{", 400},
      {"number for username", "application/json", R"({"username":5,"password":"password"})", 400},
      {"protobuf body", "application/x-protobuf",
       "\x0a\x03"
       "ann",
       400},
      {"unknown keys ignored", "application/json",
       R"({"username":"ann","password":"password","remember":true})", 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpRequest request{"POST", "/api/v1/user/login", {{"Content-Type", tc.content_type}}, tc.body};
    HttpResponse r = Send(request);
    EXPECT_EQ(r.status, tc.status) << r.body;
    // A text/plain body is left unread, so the request looks empty and fails on its first required
    // field, which the answer names. The other 400 rows fail while the body is being read and
    // carry null data.
    if (tc.content_type == "text/plain") {
      EXPECT_EQ(r.body, R"({"data":{"field":"username","rule":"required"},)"
                        R"("message":"invalid request parameters","status":400})");
    } else if (tc.status == 400) {
      EXPECT_EQ(r.body, kInvalidParameters);
    } else if (tc.status == 404) {
      EXPECT_EQ(r.body, Envelope(404, "not found"));
    }
  }
}

TEST_F(UserHandlersTest, SignInAnswersTokenAndUserAndSetsBothCookies) {
  // The order of the routes matters: the first pass creates the account that the second signs in
  // to. Both send the same body, so login must also tolerate the extra nickname and email.
  for (const char* route : {"/api/v1/user/register", "/api/v1/user/login"}) {
    SCOPED_TRACE(route);
    HttpResponse r = Send(JsonRequest(
        "POST", route,
        R"({"username":"bea","nickname":"Bea","password":"password","email":"bea@example.com"})"));
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.Headers("Set-Cookie").size(), 2u);
    auto token = SetCookieValue(r, "token");
    auto refresh = SetCookieValue(r, "refresh_token");
    ASSERT_TRUE(token && refresh);
    // Checks the order as well as the presence: the access cookie comes before the refresh cookie.
    EXPECT_TRUE(r.Headers("Set-Cookie")[0].starts_with("token="));
    EXPECT_TRUE(r.Headers("Set-Cookie")[1].starts_with("refresh_token="));

    // The account id is read out of the token itself, which ties the token in the cookie to the
    // user object in the body.
    auto access = security::Jwt.ParseJsonWebTokenWithoutState(*token).value();
    const std::string user = R"({"id":)" + std::to_string(access.UserID) +
                             R"(,"username":"bea","nickname":"Bea","avatar_url":"",)"
                             R"("email":"bea@example.com","gender":"","role":"user"})";
    EXPECT_EQ(r.body,
              Envelope(200, "success", R"({"token":")" + *token + R"(","user":)" + user + "}"));
    // The refresh token may travel only in its cookie. In the body it would be readable by page
    // scripts, which an HttpOnly cookie prevents.
    EXPECT_EQ(r.body.find(*refresh), std::string::npos);
  }
}

TEST_F(UserHandlersTest, GetUserPathIds) {
  std::uint64_t seventh = 0;
  // Seven inserts into a fresh database give the ids 1 to 7, so the table below can use fixed
  // numbers. The assertion after the loop stops the test if that numbering does not hold.
  for (int i = 1; i <= 7; ++i) seventh = AddUser("u" + std::to_string(i));
  ASSERT_EQ(seventh, 7u);
  const std::string user7 =
      R"({"id":7,"username":"u7","nickname":"u7 nick","avatar_url":"https://img.example/u7",)"
      R"("email":"u7@example.com","gender":"x","role":"user"})";
  // An id may carry a plus sign or leading zeros, and the answer is still the one for 7. Zero,
  // negative and non-numeric ids are refused as bad input with 400, while 99 is well formed but
  // belongs to nobody and gives 404.
  struct Case {
    const char* id;
    int status;
    std::string body;
  } cases[] = {
      {"7", 200, Envelope(200, "success", user7)},
      {"+7", 200, Envelope(200, "success", user7)},
      {"007", 200, Envelope(200, "success", user7)},
      {"0", 400, kInvalidParameters},
      {"-3", 400, kInvalidParameters},
      {"abc", 400, kInvalidParameters},
      {"99", 404, Envelope(404, "not found")},
  };
  // Asked by the account itself, which alone (besides an admin) sees its address.
  const std::string own_cookie = AccessCookie(seventh);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    HttpResponse r =
        Send({"GET", std::string("/api/v1/user/u/") + tc.id, {{"Cookie", own_cookie}}, ""});
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  }
}

// The profile is public and the email address is not. A token that does not verify is no error on
// this route: the request is treated as anonymous and still gets 200.
TEST_F(UserHandlersTest, GetUserHidesTheAddressFromOthers) {
  const std::uint64_t owner = AddUser("shown");
  const std::uint64_t other = AddUser("looker");
  const std::string path = "/api/v1/user/u/" + std::to_string(owner);
  struct Case {
    const char* name;
    std::string cookie;
    std::string email;
  } cases[] = {
      {"anonymous", "", ""},
      {"another member", AccessCookie(other), ""},
      {"a token that does not verify", "token=garbage", ""},
      {"the account itself", AccessCookie(owner), "shown@example.com"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::HeaderList headers;
    // The anonymous case sends no Cookie header at all, which is not the same as sending an empty
    // one.
    if (!tc.cookie.empty()) headers.emplace_back("Cookie", tc.cookie);
    HttpResponse r = Send({"GET", path, headers, ""});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"("username":"shown")"), std::string::npos) << r.body;
    // For others the email key stays in the answer with an empty string, so the shape of the
    // profile does not depend on who asks.
    EXPECT_NE(r.body.find(R"("email":")" + tc.email + R"(")"), std::string::npos) << r.body;
    // Reading a profile must leave the browser's cookies alone, even when the token sent was bad.
    EXPECT_TRUE(r.Headers("Set-Cookie").empty());
  }
}

// A signed-in user who is not the owner gets 403, while a missing cookie or a token for the
// nonexistent account 999 gets 401. A wrong type or a negative id in the body is refused even for
// the owner. The only row expected to write comes last, so the checks after the loop see its
// effect together with any wrongly accepted earlier one.
TEST_F(UserHandlersTest, UpdateUserOnlyByTheOwner) {
  const std::uint64_t owner = AddUser("owner");
  const std::uint64_t other = AddUser("other");
  const std::string path = "/api/v1/user/u/" + std::to_string(owner);
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string cookies;
    int status;
    std::string answer;
  } cases[] = {
      {"another user", path, R"({"nickname":"hacked"})", AccessCookie(other), 403,
       Envelope(403, "access forbidden")},
      {"no account behind the token", path, R"({"nickname":"hacked"})", AccessCookie(999), 401,
       Envelope(401, "unauthorized access")},
      {"not signed in", path, R"({"nickname":"hacked"})", "", 401,
       Envelope(401, "unauthorized access")},
      {"bad path id", "/api/v1/user/u/0", R"({"nickname":"hacked"})", AccessCookie(owner), 400,
       kInvalidParameters},
      {"string id in the body", path, R"({"id":"9","nickname":"hacked"})", AccessCookie(owner), 400,
       kInvalidParameters},
      {"negative id in the body", path, R"({"id":-1})", AccessCookie(owner), 400,
       kInvalidParameters},
      {"the owner; a body id is overruled", path,
       R"({"id":)" + std::to_string(other) + R"(,"nickname":"n"})", AccessCookie(owner), 200,
       Envelope(200, "success", R"({"user":null})")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    HttpResponse r = Send(JsonRequest("PUT", tc.path, tc.body, tc.cookies));
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.answer);
  }
  // The last row put the other account's id into the body. The owner's nickname must change to n
  // and the other's stay as it was, which shows that the id in the path decides.
  EXPECT_EQ(persistence::repo::User.GetUserByID(owner)->Nickname, "n");
  EXPECT_EQ(persistence::repo::User.GetUserByID(other)->Nickname, "other nick");
}

TEST_F(UserHandlersTest, LogoutClearsBothCookies) {
  const std::uint64_t id = AddUser("leaver");
  HttpResponse r = Send(JsonRequest("POST", "/api/v1/user/logout", "", AccessCookie(id)));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Envelope(200, "success"));
  // Clearing means sending both cookies again with empty values. Path and attributes are compared
  // as well, since a browser replaces a stored cookie only when name, domain and path match.
  EXPECT_EQ(r.Headers("Set-Cookie"),
            (std::vector<std::string>{"token=; path=/; HttpOnly; secure; SameSite=Lax",
                                      "refresh_token=; path=/; HttpOnly; secure; SameSite=Lax"}));
}

// Runs with ENABLE_EMAIL_VERIFICATION set to false and EMAIL_ENABLE unset, as the fixture
// arranges. A number in place of the address is still refused as invalid input.
TEST_F(UserHandlersTest, VerifyEmailAnswersSuccess) {
  HttpResponse r =
      Send(JsonRequest("POST", "/api/v1/user/email/verify", R"({"email":"v@example.com"})"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, Envelope(200, "success", R"({"success":true})"));
  EXPECT_EQ(Send(JsonRequest("POST", "/api/v1/user/email/verify", R"({"email":1})")).body,
            kInvalidParameters);
}

}  // namespace
}  // namespace folio::app
