#include "frame/http_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/fake_http_server.hpp"
#include "support/scratch.hpp"

namespace folio::frame {
namespace {

using testing::FakeHttpServer;
using testing::FakeReply;
using testing::JsonReply;
using testing::MakeReply;
using testing::ScopedEnv;

// A loopback port on which nothing listens.
std::uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

HttpOptions Short() {
  HttpOptions o;
  o.connect_timeout = std::chrono::seconds(2);
  o.total_timeout = std::chrono::seconds(1);
  return o;
}

TEST(HttpClientTest, GetGivesStatusContentTypeAndBody) {
  struct Case {
    const char* name;
    FakeReply reply;
  } cases[] = {
      {"json 200", JsonReply(200, R"({"a":1})")},
      {"text 404", MakeReply(404, "text/plain; charset=utf-8", "no such thing")},
      {"500 without content type", MakeReply(500, "", "boom")},
      {"empty 204", MakeReply(204, "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    server.Reply("GET", "/doc", c.reply);
    auto got = HttpGet(server.BaseUrl() + "/doc?x=1",
                       {{"Accept", "application/json"}, {"Authorization", "Bearer t"}}, Short());
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->status, c.reply.status);
    EXPECT_EQ(got->content_type, c.reply.content_type);
    EXPECT_EQ(got->body, c.reply.body);
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/doc?x=1");
    EXPECT_EQ(seen[0].Header("Accept"), "application/json");
    EXPECT_EQ(seen[0].Header("Authorization"), "Bearer t");
    EXPECT_EQ(seen[0].body, "");
  }
}

TEST(HttpClientTest, PostFormSendsFieldsInOrderFormEncoded) {
  FakeHttpServer server;
  server.Reply("POST", "/verify", JsonReply(200, "{}"));
  auto got = HttpPostForm(server.BaseUrl() + "/verify",
                          {{"response", "a b+c"}, {"secret", "s&t=u"}}, {}, Short());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].body, "response=a+b%2Bc&secret=s%26t%3Du");
}

TEST(HttpClientTest, FollowsRedirectsBoundedly) {
  FakeHttpServer server;
  FakeReply moved = MakeReply(302, "", "");
  moved.headers = {{"Location", "/final"}};
  server.Reply("GET", "/start", moved);
  server.Reply("GET", "/final", JsonReply(200, R"({"done":true})"));
  FakeReply loop = MakeReply(301, "", "");
  loop.headers = {{"Location", "/loop"}};
  server.Reply("GET", "/loop", loop);

  auto got = HttpGet(server.BaseUrl() + "/start", {}, Short());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, R"({"done":true})");

  server.ClearRequests();
  HttpOptions options = Short();
  options.max_redirects = 3;
  auto looped = HttpGet(server.BaseUrl() + "/loop", {}, options);
  ASSERT_FALSE(looped.ok());
  EXPECT_NE(looped.error().Text().find("redirect"), std::string::npos) << looped.error().Text();
  EXPECT_EQ(server.RequestCount(), 4u);
}

TEST(HttpClientTest, RedirectToAnotherSchemeIsRefused) {
  FakeHttpServer server;
  FakeReply moved = MakeReply(302, "", "");
  moved.headers = {{"Location", "file:///etc/passwd"}};
  server.Reply("GET", "/start", moved);
  EXPECT_FALSE(HttpGet(server.BaseUrl() + "/start", {}, Short()).ok());
  EXPECT_FALSE(HttpGet("file:///etc/passwd", {}, Short()).ok());
}

TEST(HttpClientTest, StalledPeerFailsAtTheOverallLimit) {
  FakeHttpServer server;
  server.Reply("POST", "/stall", testing::StalledReply());
  auto start = std::chrono::steady_clock::now();
  auto got = HttpPostForm(server.BaseUrl() + "/stall", {{"a", "b"}}, {}, Short());
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Text().starts_with("POST " + server.BaseUrl() + "/stall: "))
      << got.error().Text();
  EXPECT_NE(got.error().Text().find("timed out"), std::string::npos) << got.error().Text();
  // Far below the default limit: the injected one was applied.
  EXPECT_LT(waited, std::chrono::seconds(30));
}

TEST(HttpClientTest, BodyOverTheLimitIsAnError) {
  struct Case {
    const char* name;
    std::size_t size;
    bool close_delimited;
    bool ok;
  } cases[] = {
      {"at the limit", 4096, false, true},
      {"declared length over the limit", 4097, false, false},
      {"undeclared length over the limit", 100000, true, false},
      {"undeclared length within the limit", 4000, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer server;
    FakeReply reply = MakeReply(200, "text/plain", std::string(c.size, 'x'));
    reply.close_delimited = c.close_delimited;
    server.Reply("GET", "/big", reply);
    HttpOptions options = Short();
    options.max_body = 4096;
    auto got = HttpGet(server.BaseUrl() + "/big", {}, options);
    EXPECT_EQ(got.ok(), c.ok);
    if (got.ok()) {
      EXPECT_EQ(got->body.size(), c.size);
    } else {
      EXPECT_NE(got.error().Text().find("reply body exceeds 4096 bytes"), std::string::npos)
          << got.error().Text();
    }
  }
}

TEST(HttpClientTest, NoReplyIsAnError) {
  std::uint16_t port = ClosedPort();
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(port) + "/"},
      {"malformed address", "http://[::1"},
      {"unsupported scheme", "ftp://127.0.0.1/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HttpGet(c.url, {}, Short());
    EXPECT_FALSE(got.ok());
  }
  // Credentials in the address stay out of the error text.
  auto got = HttpGet("http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/x", {}, Short());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text().find("hunter2"), std::string::npos) << got.error().Text();
  EXPECT_TRUE(got.error().Text().starts_with("GET http://127.0.0.1:")) << got.error().Text();
}

TEST(HttpClientTest, UntrustedCertificateIsRefused) {
  FakeHttpServer server(FakeHttpServer::Transport::kSelfSignedTls);
  server.Reply("GET", "/", JsonReply(200, "{}"));
  auto got = HttpGet(server.BaseUrl() + "/", {}, Short());
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("certificate"), std::string::npos) << got.error().Text();
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpClientTest, HeaderWithLineBreakIsRefusedBeforeSending) {
  FakeHttpServer server;
  server.Reply("GET", "/userinfo", JsonReply(200, "{}"));
  const char* values[] = {"Bearer a\r\nX-Injected: 1", "Bearer a\nb", "Bearer a\rb"};
  for (const char* v : values) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(HttpGet(server.BaseUrl() + "/userinfo", {{"Authorization", v}}, Short()).ok());
  }
  EXPECT_FALSE(HttpGet(server.BaseUrl() + "/userinfo", {{"Bad: name", "v"}}, Short()).ok());
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpClientTest, ProxyComesFromTheEnvironment) {
  FakeHttpServer proxy;
  proxy.Reply("GET", "/via-proxy", JsonReply(200, R"({"proxied":true})"));
  ScopedEnv http_proxy("http_proxy", proxy.BaseUrl().c_str());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  auto got = HttpGet("http://folio-proxy-test.invalid/via-proxy", {}, Short());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->body, R"({"proxied":true})");
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "http://folio-proxy-test.invalid/via-proxy");
}

}  // namespace
}  // namespace folio::frame
