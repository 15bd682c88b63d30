// The route table of folio-server over real HTTP: every route with its gates, and the answers
// for requests that match no route.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace folio::app {
namespace {

using folio::testing::Fetch;
using folio::testing::ServerProcess;

// Compared with the whole body, so the key order, the null data and the missing white space are
// part of the contract.
constexpr const char* kUnauthorizedBody =
    R"({"data":null,"message":"unauthorized access","status":401})";

// Both tests talk to one server process, started once for the suite, so nothing a request changes
// in it is reset between them. The requests carry no cookies and no body.
class RouteTableTest : public ::testing::Test {
 protected:
  // The process pointer is stored before the wait for the port, so TearDownTestSuite can still
  // delete a server that started but did not get as far as listening.
  static void SetUpTestSuite() {
    auto process = ServerProcess::Start({.binary = FOLIO_SERVER_BINARY});
    ASSERT_TRUE(process) << process.error().Text();
    // Static members outlive this function, so ownership moves out of the smart pointer into a raw
    // pointer that TearDownTestSuite deletes.
    server_ = std::move(*process).release();
    auto port = server_->WaitListening();
    ASSERT_TRUE(port) << port.error().Text();
    port_ = *port;
  }
  static void TearDownTestSuite() {
    // If the start failed the pointer is still null, and deleting null does nothing.
    delete server_;
    server_ = nullptr;
  }

  static ServerProcess* server_;
  static std::uint16_t port_;
};

ServerProcess* RouteTableTest::server_ = nullptr;
std::uint16_t RouteTableTest::port_ = 0;

// Tells a gate from a handler by the answer alone. A gated route must give the exact 401 envelope,
// while an ungated one may give whatever status its handler chooses for a request without a body,
// as long as it is not 401.
TEST_F(RouteTableTest, EveryRouteRunsItsGatesAndHandler) {
  enum class Answer {
    kUnauthorized,  // the authentication gate without cookies
    kHandler,       // the route's handler, behind no gate or the captcha gate (off by default)
  };
  struct Case {
    const char* method;
    const char* target;
    Answer answer;
  } cases[] = {
      {"GET", "/api/v1/label/l/1", Answer::kHandler},
      {"GET", "/api/v1/label/list", Answer::kHandler},
      {"POST", "/api/v1/label/l", Answer::kUnauthorized},
      {"DELETE", "/api/v1/label/l/1", Answer::kUnauthorized},
      {"PUT", "/api/v1/label/l/1", Answer::kUnauthorized},
      {"GET", "/api/v1/page/p/1", Answer::kHandler},
      {"GET", "/api/v1/page/list", Answer::kHandler},
      {"POST", "/api/v1/page/p", Answer::kUnauthorized},
      {"PUT", "/api/v1/page/p", Answer::kUnauthorized},
      {"DELETE", "/api/v1/page/p", Answer::kUnauthorized},
      {"GET", "/api/v1/post/p/1", Answer::kHandler},
      {"GET", "/api/v1/post/list", Answer::kHandler},
      {"POST", "/api/v1/post/p", Answer::kUnauthorized},
      {"PUT", "/api/v1/post/p", Answer::kUnauthorized},
      {"DELETE", "/api/v1/post/p", Answer::kUnauthorized},
      {"POST", "/api/v1/user/login", Answer::kHandler},
      {"POST", "/api/v1/user/register", Answer::kHandler},
      {"POST", "/api/v1/user/email/verify", Answer::kHandler},
      {"GET", "/api/v1/user/oidc/list", Answer::kHandler},
      {"GET", "/api/v1/user/oidc/login/github", Answer::kHandler},
      {"GET", "/api/v1/user/u/5", Answer::kHandler},
      {"POST", "/api/v1/user/logout", Answer::kUnauthorized},
      {"PUT", "/api/v1/user/u/5", Answer::kUnauthorized},
      {"DELETE", "/api/v1/user/u/5", Answer::kUnauthorized},
      {"PUT", "/api/v1/user/password", Answer::kUnauthorized},
      {"POST", "/api/v1/user/password/reset/request", Answer::kHandler},
      {"POST", "/api/v1/user/password/reset", Answer::kHandler},
      {"GET", "/api/v1/user/sessions", Answer::kUnauthorized},
      {"DELETE", "/api/v1/user/sessions/3", Answer::kUnauthorized},
      {"POST", "/api/v1/user/sessions/end-others", Answer::kUnauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Each case makes its own Fetch call without headers, so no credentials reach the server. The
    // assertion below ends the whole test when a request fails, whereas a wrong answer lets the
    // remaining routes run.
    auto response = Fetch(port_, {.method = c.method, .target = c.target});
    ASSERT_TRUE(response) << response.error().Text();
    switch (c.answer) {
      case Answer::kUnauthorized:
        EXPECT_EQ(response->status_line, "HTTP/1.1 401 Unauthorized");
        EXPECT_EQ(response->Header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(response->body, kUnauthorizedBody);
        break;
      case Answer::kHandler:
        // The handler ran: it answers an envelope whose status is the response's.
        EXPECT_NE(response->status, 401);
        EXPECT_EQ(response->Header("Content-Type"), "application/json; charset=utf-8");
        // rfind with position 0 can match only at the start, so a result of 0 means that the body
        // begins with the data key.
        EXPECT_EQ(response->body.rfind("{\"data\":", 0), 0u) << response->body;
        // The closing brace in the searched text keeps a longer number from matching and makes
        // status the last key of its object. A handler answering 400 must therefore contain
        // ,"status":400} in its body.
        EXPECT_NE(response->body.find(",\"status\":" + std::to_string(response->status) + "}"),
                  std::string::npos)
            << response->body;
        break;
    }
  }
}

// A known path with the wrong method gives 404 rather than 405, and paths are case-sensitive. A
// trailing slash redirects only where the path without it has a route for the same method: GET
// gets 301, while POST and PUT get 307, which makes clients repeat the method and body. So
// /user/login/ redirects a POST but is 404 for a GET. The query string is carried over with its
// percent-encoding untouched.
TEST_F(RouteTableTest, UnmatchedRequests) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::optional<std::string> location;
  } cases[] = {
      {"PUT", "/api/v1/page/p/7", 404, std::nullopt},
      {"DELETE", "/api/v1/post/p/7", 404, std::nullopt},
      {"DELETE", "/api/v1/user/oidc/list", 404, std::nullopt},
      {"GET", "/api/v1/label/l", 404, std::nullopt},
      {"GET", "/api/v1/nothing", 404, std::nullopt},
      {"GET", "/API/v1/label/list", 404, std::nullopt},
      {"GET", "/api/v1/Label/list", 404, std::nullopt},
      {"PATCH", "/api/v1/user/u/5", 404, std::nullopt},
      {"GET", "/api/v1/user/oidc/list/", 301, "/api/v1/user/oidc/list"},
      {"GET", "/api/v1/label/list/?page=2&q=a%20b", 301, "/api/v1/label/list?page=2&q=a%20b"},
      {"POST", "/api/v1/user/login/", 307, "/api/v1/user/login"},
      {"PUT", "/api/v1/user/u/5/", 307, "/api/v1/user/u/5"},
      {"GET", "/api/v1/user/login/", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto response = Fetch(port_, {.method = c.method, .target = c.target});
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    // Checked for the 404 rows too, where the expected nullopt means that there must be no
    // Location header.
    EXPECT_EQ(response->Header("Location"), c.location);
    // The router's own 404 is plain text, unlike the JSON envelope with which a handler reports a
    // missing record, so this also shows that no handler answered.
    if (c.status == 404) {
      EXPECT_EQ(response->Header("Content-Type"), "text/plain");
      EXPECT_EQ(response->body, "404 page not found");
    }
  }
}

}  // namespace
}  // namespace folio::app
