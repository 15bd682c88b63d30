// The access log of folio-server as a black box: one line per answer in the log's own format,
// with the route pattern and never the query, a cookie, a token or a password.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "accounts_test_support.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace folio::app {
namespace {

using testing::Fetch;
using testing::ServerProcess;

// Sent in clear by the register and login steps, then searched for in the whole log, so it must be
// a text that the server would not print for another reason.
constexpr char kPassword[] = "access-log-password";

// Keeps the request lines in the order they were written. The blanks around msg=request make it
// match as a whole field, not as part of a longer value.
std::vector<std::string> RequestLines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" msg=request ") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The key=value fields after msg=request; quoted values unquoted.
std::map<std::string, std::string> Fields(const std::string& line) {
  std::map<std::string, std::string> out;
  // 13 is the length of " msg=request " with both blanks, so the scan starts at the first key. The
  // line must hold that text, which is so for lines that come from RequestLines.
  std::size_t at = line.find(" msg=request ") + 13;
  while (at < line.size()) {
    const std::size_t eq = line.find('=', at);
    const std::string key = line.substr(at, eq - at);
    std::string value;
    std::size_t end;
    // Both branches leave end on the blank after the value, or at the end of the line, so that end
    // + 1 is the next key. For status=200 the value runs from eq + 1 up to that blank; for a
    // quoted value it starts at eq + 2 and end steps over the closing quote.
    if (line[eq + 1] == '"') {
      end = line.find('"', eq + 2);
      value = line.substr(eq + 2, end - eq - 2);
      ++end;
    } else {
      end = line.find(' ', eq);
      if (end == std::string::npos) end = line.size();
      value = line.substr(eq + 1, end - eq - 1);
    }
    out[key] = value;
    at = end + 1;
  }
  return out;
}

// Returns null after recording a failure, because the ASSERT macros work only in functions that
// return void. Callers must therefore assert the pointer before they use it.
std::unique_ptr<ServerProcess> StartServer(bool access_log) {
  std::vector<std::pair<std::string, std::string>> env = {{"JWT_SECRET", "access-log-secret"},
                                                          {"PASSWORD_SALT", "access-log-salt"},
                                                          {"ENABLE_EMAIL_VERIFICATION", "false"}};
  // Without the flag the variable is left out altogether rather than set to false, so OffByDefault
  // tests the real default.
  if (access_log) env.emplace_back("ACCESS_LOG", "true");
  auto server = ServerProcess::Start({.binary = FOLIO_SERVER_BINARY, .env = env});
  if (!server) {
    ADD_FAILURE() << server.error().Text();
    return nullptr;
  }
  return std::move(*server);
}

TEST(AccessLogTest, AScriptedSessionLogsOneLinePerAnswerWithoutSecrets) {
  auto server = StartServer(true);
  ASSERT_TRUE(server);
  auto port = server->WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();

  // Must come first: it makes the account with id 1 that the steps below address and log in as,
  // and it supplies the cookies for the signed-in steps.
  auto registered =
      Fetch(*port, accounts_test::JsonRequest("POST", "/api/v1/user/register",
                                              std::string(R"({"username":"ada","password":")") +
                                                  kPassword + R"(","email":"ada@example.org"})"));
  ASSERT_TRUE(registered.ok());
  ASSERT_EQ(registered->status, 200) << registered->body;
  const std::string token = accounts_test::SetCookieValue(*registered, "token").value_or("");
  const std::string refresh =
      accounts_test::SetCookieValue(*registered, "refresh_token").value_or("");
  ASSERT_FALSE(token.empty());
  const std::string cookies = "token=" + token + "; refresh_token=" + refresh;

  // The targets carry markers that begin with QUERY, in the query strings and in the unmatched
  // path, so one search for that word at the end covers them all.
  struct Step {
    const char* method;
    std::string target;
    std::string body;
    bool signed_in;
    // What the line must say.
    const char* route;
    int status;
  } steps[] = {
      {"GET", "/api/v1/user/u/1?code=QUERYCODE1&state=QUERYSTATE1", "", false, "/api/v1/user/u/:id",
       200},
      {"PUT", "/api/v1/user/u/1?x=QUERYX", R"({"nickname":"Ada L."})", true, "/api/v1/user/u/:id",
       200},
      {"GET", "/api/v1/user/oidc/login/corp?code=QUERYCODE2&state=QUERYSTATE2", "", false,
       "/api/v1/user/oidc/login/:name", 403},
      {"POST", "/api/v1/user/login",
       std::string(R"({"username":"ada","password":")") + kPassword + R"("})", false,
       "/api/v1/user/login", 200},
      {"GET", "/no/such/QUERYPATH?token=QUERYTOKEN", "", false, "unmatched", 404},
      {"POST", "/api/v1/user/logout", "", true, "/api/v1/user/logout", 200},
  };
  // The requests go one at a time, each waiting for its answer, which is what lets lines[i + 1] be
  // compared with steps[i] later.
  for (const Step& s : steps) {
    auto r = Fetch(
        *port, accounts_test::JsonRequest(s.method, s.target, s.body, s.signed_in ? cookies : ""));
    ASSERT_TRUE(r.ok()) << s.target;
    EXPECT_EQ(r->status, s.status) << s.target << " " << r->body;
  }
  // One line for the registration plus six steps makes 7.
  const std::size_t want_lines = 1 + std::size(steps);
  // The client can have its answer before the log line is read from the child's standard error, so
  // the count is polled, up to 100 times with a wait of at most 50 ms each.
  for (int i = 0; i < 100 && RequestLines(server->Stderr()).size() < want_lines; ++i) {
    server->WaitForStderr("/api/v1/user/logout", std::chrono::milliseconds(50));
  }
  const std::string log = server->Stderr();
  const std::vector<std::string> lines = RequestLines(log);
  ASSERT_EQ(lines.size(), want_lines) << log;

  auto first = Fields(lines[0]);
  EXPECT_EQ(first["method"], "POST");
  EXPECT_EQ(first["route"], "/api/v1/user/register");
  EXPECT_EQ(first["status"], "200");
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(s.target);
    const std::string& line = lines[i + 1];
    EXPECT_TRUE(line.starts_with("time=")) << line;
    EXPECT_NE(line.find(" level=info msg=request method="), std::string::npos) << line;
    auto f = Fields(line);
    EXPECT_EQ(f["method"], s.method);
    EXPECT_EQ(f["route"], s.route);
    EXPECT_EQ(f["status"], std::to_string(s.status));
    EXPECT_EQ(f["client"], "127.0.0.1");
    EXPECT_GT(std::stod(f["duration_ms"]), 0);
    EXPECT_GT(std::stoul(f["bytes"]), 0u);
    if (s.signed_in) {
      EXPECT_EQ(f["user_id"], "1");
    } else {
      // Asked with contains, since operator[] on the map would insert the key.
      EXPECT_FALSE(f.contains("user_id"));
    }
    EXPECT_EQ(line.find('?'), std::string::npos) << line;
  }
  // Searches the complete standard error, not just the request lines, so a secret printed in any
  // other message fails the test too.
  for (const std::string& secret :
       {std::string("QUERY"), std::string(kPassword), token, refresh, std::string("ada@example")}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST(AccessLogTest, BehindATrustedProxyTheForwardedClientIsLogged) {
  auto server =
      ServerProcess::Start({.binary = FOLIO_SERVER_BINARY,
                            .env = {{"ACCESS_LOG", "true"}, {"TRUSTED_PROXIES", "127.0.0.1/32"}}});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto port = (*server)->WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  auto r = Fetch(*port, {.method = "GET",
                         .target = "/healthz",
                         .headers = {{"X-Forwarded-For", "198.51.100.1, 203.0.113.9"}}});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE((*server)->WaitForStderr("route=/healthz"));
  const std::vector<std::string> lines = RequestLines((*server)->Stderr());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Fields(lines[0])["client"], "203.0.113.9");
}

TEST(AccessLogTest, OffByDefault) {
  auto server = StartServer(false);
  ASSERT_TRUE(server);
  auto port = server->WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  for (const char* target : {"/healthz", "/api/v1/label/list", "/missing"}) {
    ASSERT_TRUE(Fetch(*port, {.method = "GET", .target = target}).ok());
  }
  // Waits 200 ms for a line that must not come; looking at once could miss one that arrives late.
  EXPECT_FALSE(server->WaitForStderr("msg=request", std::chrono::milliseconds(200)));
  EXPECT_TRUE(RequestLines(server->Stderr()).empty()) << server->Stderr();
}

}  // namespace
}  // namespace folio::app
