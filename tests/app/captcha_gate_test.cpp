// The captcha gate inside folio-server: settings from the environment at start-up, the three
// guarded routes, the verification call to a fake verifier, its log lines, answers and the
// debugging line on standard output.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/fake_captcha_verifier.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace folio::app {
namespace {

using folio::testing::FakeCaptchaVerifier;
using folio::testing::Fetch;
using folio::testing::HttpRequest;
using folio::testing::ServerProcess;

// The tests compare whole bodies as text, so key order and the absence of spaces are pinned too.
// The two differ only in status: 403 for a refused token, 500 for a gate that cannot verify at
// all.
constexpr std::string_view k403 =
    R"({"data":null,"message":"Captcha verification failed","status":403})";
constexpr std::string_view k500 =
    R"({"data":null,"message":"Captcha verification failed","status":500})";

// A non-zero port implies that process is set, so each test asserts on the port before it touches
// either. The server is owned here, so the value has to outlive the requests.
struct Started {
  std::unique_ptr<ServerProcess> process;
  std::uint16_t port = 0;
};

// It reports with EXPECT and returns early because gtest's ASSERT macros work only in functions
// returning void. On failure the port stays 0 and the caller's own ASSERT ends the test.
Started Start(std::vector<std::pair<std::string, std::string>> env) {
  Started s;
  auto process = ServerProcess::Start({.binary = FOLIO_SERVER_BINARY, .env = std::move(env)});
  EXPECT_TRUE(process) << process.error().Text();
  if (!process) return s;
  s.process = std::move(*process);
  auto port = s.process->WaitListening();
  EXPECT_TRUE(port) << port.error().Text();
  if (port) s.port = *port;
  return s;
}

// An empty token leaves the header out altogether instead of sending it with an empty value.
HttpRequest Login(std::string token = {}) {
  HttpRequest r{.method = "POST",
                .target = "/api/v1/user/login",
                .headers = {{"Content-Type", "application/json"}},
                .body = R"({"username":"nobody","password":"x"})"};
  if (!token.empty()) r.headers.emplace_back("X-Captcha-Token", std::move(token));
  return r;
}

TEST(CaptchaGateServerTest, GuardsTheThreeAnonymousAccountRoutes) {
  FakeCaptchaVerifier verifier;
  Started s = Start({{"CAPTCHA_TYPE", "hcaptcha"},
                     {"CAPTCHA_SECRET_KEY", verifier.Secret()},
                     {"CAPTCHA_VERIFY_URL", verifier.VerifyUrl()}});
  ASSERT_NE(s.port, 0);

  // Sign-in goes first, so sent[0] below is its verification call.
  for (const char* target :
       {"/api/v1/user/login", "/api/v1/user/register", "/api/v1/user/email/verify"}) {
    SCOPED_TRACE(target);
    auto r = Fetch(s.port, {.method = "POST", .target = target, .body = "{}"});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r->body, k403);
  }
  // The missing header is the empty token; the service saw it and the secret.
  auto sent = verifier.Requests();
  // One call per guarded request: even a missing token is sent on to the verifier.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].FormValue("response"), "");
  EXPECT_EQ(sent[0].FormValue("secret"), verifier.Secret());
  EXPECT_TRUE(
      s.process->WaitForStderr("level=warning msg=\"Captcha verification failed for token:\""))
      << s.process->Stderr();
  // The server writes its output in its own time, hence a wait for the text and not a single look
  // at what has arrived.
  EXPECT_TRUE(s.process->WaitForStdout("map[error-codes:[missing-input-response] success:false]\n"))
      << s.process->Stdout();

  // Routes outside the captcha group never verify.
  for (const char* target : {"/api/v1/user/u/5", "/api/v1/user/oidc/list"}) {
    auto r = Fetch(s.port, {.target = target});
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_NE(r->body, k403);
  }
  // Still the three calls from the first loop, so neither of these two routes added one.
  EXPECT_EQ(verifier.Requests().size(), 3u);

  // A token the service confirms passes on to the handler.
  verifier.Accept("widget-token");
  // Accept has to come first, as the verifier would otherwise refuse this token. What the handler
  // says about the user "nobody" does not matter here; the answer just must not be one of the
  // gate's two bodies.
  auto passed = Fetch(s.port, Login("widget-token"));
  ASSERT_TRUE(passed) << passed.error().Text();
  EXPECT_NE(passed->body, k403);
  EXPECT_NE(passed->body, k500);
  EXPECT_TRUE(s.process->WaitForStdout(
      "map[challenge_ts:2025-07-22T04:45:05Z hostname:localhost success:true]\n"));
}

TEST(CaptchaGateServerTest, OffByDefault) {
  FakeCaptchaVerifier verifier;
  // The verifier's address is set but no type is, so a call made by mistake would reach the fake
  // and show up in Requests().
  Started s = Start({{"CAPTCHA_VERIFY_URL", verifier.VerifyUrl()}});
  ASSERT_NE(s.port, 0);
  auto r = Fetch(s.port, Login());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_NE(r->body, k403);
  EXPECT_NE(r->body, k500);
  EXPECT_TRUE(verifier.Requests().empty());
  EXPECT_EQ(s.process->Stderr().find("Captcha"), std::string::npos);
  EXPECT_EQ(s.process->Stdout().find("map["), std::string::npos);
}

TEST(CaptchaGateServerTest, UnknownTypeIsAnErrorOnEveryGuardedRequest) {
  // This differs from the "hcaptcha" used above in one capital letter, so the type is matched with
  // regard to case. The server still starts, and the fault appears only when a guarded request
  // arrives.
  Started s = Start({{"CAPTCHA_TYPE", "hCaptcha"}});
  ASSERT_NE(s.port, 0);
  auto r = Fetch(s.port, Login("anything"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, k500);
  EXPECT_TRUE(s.process->WaitForStderr(
      "level=error msg=\"Captcha verification error:invalid captcha type: hCaptcha\""))
      << s.process->Stderr();
}

TEST(CaptchaGateServerTest, DevelopmentPassCodeSkipsTheService) {
  FakeCaptchaVerifier verifier;
  std::vector<std::pair<std::string, std::string>> env = {
      {"CAPTCHA_TYPE", "turnstile"},
      {"CAPTCHA_SECRET_KEY", verifier.Secret()},
      {"CAPTCHA_VERIFY_URL", verifier.VerifyUrl()},
      {"CAPTCHA_DEV_PASSCODE", "local-pass"}};
  {
    // MODE is the only difference between the two servers. It must be the last entry, because
    // pop_back removes it again before the second start.
    env.emplace_back("MODE", "dev");
    Started dev = Start(env);
    ASSERT_NE(dev.port, 0);
    auto r = Fetch(dev.port, Login("local-pass"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_NE(r->body, k403);
    EXPECT_TRUE(verifier.Requests().empty());
    env.pop_back();
  }
  Started prod = Start(env);
  ASSERT_NE(prod.port, 0);
  auto r = Fetch(prod.port, Login("local-pass"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, k403);
  // The count was still zero after the development server, so this one call comes from the second
  // server. The verifier was never told to accept "local-pass", hence the 403 body.
  EXPECT_EQ(verifier.Requests().size(), 1u);
}

}  // namespace
}  // namespace folio::app
