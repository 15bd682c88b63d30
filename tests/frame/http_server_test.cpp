/*
 * Runs a real Server on loopback and talks to it over sockets, checking what a client sees on the
 * wire. The fixture registers small routes that report what reached the handler, such as the body
 * size or a header, so a test can judge request parsing from the answer alone. Fetch serves for
 * single exchanges, while HttpConnection keeps one socket open for pipelining, raw bytes and
 * waiting for a close. A test has to call StartServer before it connects, since that is where the
 * port becomes known.
 */
#include "frame/http_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/http_client.hpp"

namespace folio::frame {
namespace {

using folio::testing::Fetch;
using folio::testing::HttpConnection;
using folio::testing::HttpRequest;
using folio::testing::HttpResponse;

// Encodes a body of `total` bytes as HTTP chunks with hexadecimal sizes, ending in the zero-size
// chunk. Chunked(2000, 300) gives six chunks marked 12c and a last one marked c8 for the remaining
// 200 bytes. `chunk` must be above zero, or the loop makes no progress.
std::string Chunked(std::size_t total, std::size_t chunk) {
  std::string out;
  for (std::size_t sent = 0; sent < total; sent += chunk) {
    std::size_t n = std::min(chunk, total - sent);
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size + std::string(n, 'x') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Bytes whose every position tells where it belongs, so that a lost or repeated piece shows.
std::string Pattern(std::size_t n) {
  std::string out(n, ' ');
  // Since 7 and 26 share no factor, each run of 26 bytes holds every letter once, and i / 26
  // shifts the next run by one letter: position 0 is 'a', position 1 is 'h' and position 26 is
  // 'b'. The sequence repeats after 676 bytes, so callers compare the size as well.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

// A server on 127.0.0.1 at a free port with a few routes that show how requests arrive.
class HttpServerTest : public ::testing::Test {
 protected:
  // May be called again within a test: the assignment to server_ then destroys the previous
  // server, and port_ changes to the new one. Any address in `options` is overwritten.
  void StartServer(ServerOptions options = {}) {
    // Port 0 lets the system pick a free port, so parallel test runs don't collide. The number can
    // be read only after Start has bound the socket.
    options.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(std::move(options));
    RouteGroup root = server_->Routes().Group("");
    root.GET("/empty", [](Context&) {});
    root.POST("/size", [](Context& c) {
      c.SetHeader("Content-Type", "text/plain");
      c.AppendBody(std::to_string(c.Body().size()));
    });
    // Writes before it throws, so that a test can tell whether the half-made answer is discarded.
    root.GET("/throw", [](Context& c) {
      c.AppendBody("partial");
      throw std::runtime_error("handler bug");
    });
    root.GET("/header", [](Context& c) { c.AppendBody(std::string(c.Header("x-test"))); });
    // The raw query is the wanted size itself, as in /big?8388608, with no key before it.
    root.GET("/big", [](Context& c) { c.AppendBody(Pattern(std::stoul(c.RawQuery()))); });
    // Lists every request field in the body and answers with each X-Echo-* field.
    root.GET("/fields", [](Context& c) {
      for (const auto& h : c.Headers()) {
        c.AppendBody(h.name + ": " + h.value + "\n");
        if (h.name.starts_with("X-Echo-")) c.SetHeader(h.name, h.value);
      }
    });
    root.GET("/sleep", [](Context& c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(c.RawQuery())));
      c.AppendBody("awake");
    });
    // A failed assertion here leaves only this helper, not the calling test, and port_ then keeps
    // its earlier value.
    ASSERT_TRUE(server_->Start());
    port_ = server_->Port();
  }

  HttpConnection Connect() {
    auto connection = HttpConnection::Connect(port_);
    EXPECT_TRUE(connection) << connection.error().Text();
    return std::move(*connection);
  }

  std::unique_ptr<Server> server_;
  std::uint16_t port_ = 0;
};

// A handler that touches nothing still yields a complete answer: the explicit zero length tells a
// client on a kept connection that no body follows.
TEST_F(HttpServerTest, EmptyHandlerIsAnswered200WithoutBodyOrContentType) {
  StartServer();
  auto response = Fetch(port_, {.target = "/empty"});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(response->body, "");
  EXPECT_EQ(response->Header("Content-Length"), "0");
  EXPECT_EQ(response->Header("Content-Type"), std::nullopt);
  EXPECT_TRUE(response->Header("Date").has_value());
}

TEST_F(HttpServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  StartServer();
  HttpConnection connection = Connect();
  // Three round trips on the same socket show that the server keeps it open between requests.
  for (int i = 0; i < 3; ++i) {
    auto response =
        connection.RoundTrip({.target = "/header", .headers = {{"X-Test", std::to_string(i)}}});
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->body, std::to_string(i));
  }
  // Both requests leave in one send. The server must take exactly the three body bytes of the
  // first, or the second request would start at the wrong place. The lower-case field name also
  // shows that header lookup ignores case.
  std::string pipelined =
      HttpRequest{.method = "POST", .target = "/size", .body = "abc"}.Serialize() +
      HttpRequest{.target = "/header", .headers = {{"x-test", "two"}}}.Serialize();
  ASSERT_TRUE(connection.Send(pipelined));
  auto first = connection.Read();
  auto second = connection.Read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "3");
  EXPECT_EQ(second->body, "two");
}

// Answers written in pieces, because the client reads only later, and many pipelined requests
// in one packet: every answer arrives whole, once and in order.
TEST_F(HttpServerTest, PipelinedAndLargeAnswersArriveWholeAndInOrder) {
  StartServer();
  HttpConnection connection = Connect();
  constexpr int kRequests = 300;
  constexpr int kBig = 150;
  constexpr std::size_t kBigSize = 8 << 20;
  std::string pipelined;
  for (int i = 0; i < kRequests; ++i) {
    // The 8 MiB answer sits in the middle, so small answers are queued both before and after it.
    // Each small one carries its own index, which exposes a swap or a repeat.
    pipelined += i == kBig
                     ? HttpRequest{.target = "/big?" + std::to_string(kBigSize)}.Serialize()
                     : HttpRequest{.target = "/header", .headers = {{"X-Test", std::to_string(i)}}}
                           .Serialize();
  }
  ASSERT_TRUE(connection.Send(pipelined));
  // Leaves the answers unread for a while, so the server has to cope with a peer that is not
  // draining its socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (int i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    auto response = connection.Read();
    ASSERT_TRUE(response) << response.error().Text();
    if (i == kBig) {
      ASSERT_EQ(response->body.size(), kBigSize);
      // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 8 MiB strings on a
      // mismatch.
      EXPECT_TRUE(response->body == Pattern(kBigSize));
    } else {
      EXPECT_EQ(response->body, std::to_string(i));
    }
  }
}

// Each piece arrives after the server has read everything before it and waits for more.
TEST_F(HttpServerTest, RequestsArrivingInPiecesAreAnswered) {
  StartServer();
  HttpConnection connection = Connect();
  const std::string request =
      HttpRequest{.method = "POST", .target = "/size", .body = "0123456789"}.Serialize();
  // The second round repeats the request on the same connection, which fails if parsing progress
  // from the first is left behind.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Seven-byte pieces cut through the request line, field names and body without regard to their
    // borders. The last piece may be shorter, as substr stops at the end.
    for (std::size_t at = 0; at < request.size(); at += 7) {
      ASSERT_TRUE(connection.Send(request.substr(at, 7)));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto response = connection.Read();
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->body, "10");
  }
}

// A connection's context keeps its fields' storage from one request to the next: a request or
// an answer with fewer fields than the one before must show none of the earlier ones.
TEST_F(HttpServerTest, LaterRequestsOnAConnectionSeeNoFieldsOfEarlierOnes) {
  StartServer();
  // Builds n fields whose names end in their index, with values v0, v1 and so on.
  auto fields = [](const char* prefix, int n) {
    folio::testing::HeaderList list;
    for (int i = 0; i < n; ++i) {
      list.emplace_back(prefix + std::to_string(i), "v" + std::to_string(i));
    }
    return list;
  };
  folio::testing::HeaderList with_large = fields("X-Echo-b", 12);
  // One value of 20000 bytes among short ones makes the storage grow for a single field, and the
  // last case then returns to small values.
  with_large[4].second = std::string(20000, 'L');
  const struct Case {
    const char* name;
    folio::testing::HeaderList headers;
  } cases[] = {
      {"many fields", fields("X-Echo-a", 40)},
      {"fewer, other names, one large value", with_large},
      {"one, named as a later field before", {{"X-Echo-b3", "only"}}},
      {"none", {}},
      {"small after the large one", fields("X-Echo-c", 6)},
  };
  HttpConnection connection = Connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto response = connection.RoundTrip({.target = "/fields", .headers = c.headers});
    ASSERT_TRUE(response) << response.error().Text();
    // The client sends Host ahead of the given fields, so it leads the listing even when a case
    // has none of its own.
    std::string want_body = "Host: localhost\n";
    for (const auto& [name, value] : c.headers) want_body += name + ": " + value + "\n";
    EXPECT_EQ(response->body, want_body);
    folio::testing::HeaderList echoed;
    for (const auto& h : response->headers) {
      if (h.first.starts_with("X-Echo-")) echoed.push_back(h);
    }
    EXPECT_EQ(echoed, c.headers);
  }
}

// An HTTP/1.0 request that doesn't ask to be kept alive ends the connection just as Connection:
// close does under 1.1. The answer repeats the version of the request in its status line.
TEST_F(HttpServerTest, ClosesWhenTheClientAsks) {
  StartServer();
  struct Case {
    const char* name;
    std::string request;
    std::string want_status_line;
  } cases[] = {
      {"HTTP/1.0", "GET /empty HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"Connection: close", "GET /empty HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection connection = Connect();
    ASSERT_TRUE(connection.Send(c.request));
    auto response = connection.Read();
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status_line, c.want_status_line);
    EXPECT_EQ(response->Header("Connection"), "close");
    EXPECT_TRUE(connection.WaitClosed(std::chrono::seconds(5)));
  }
}

// The limit counts decoded body bytes, not the chunk framing: Chunked(1024, 1000) takes 1042 bytes
// on the wire and still passes a limit of 1024. A body equal to the limit is accepted, and a limit
// of zero or below switches the check off.
TEST_F(HttpServerTest, BodyLimitCoversDeclaredAndChunkedBodies) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::string body;
    bool chunked;
    int status;
  } cases[] = {
      {"declared over", 1024, std::string(2000, 'x'), false, 413},
      {"chunked over", 1024, Chunked(2000, 300), true, 413},
      {"declared at the limit", 1024, std::string(1024, 'x'), false, 200},
      {"chunked at the limit", 1024, Chunked(1024, 1000), true, 200},
      {"zero is no limit", 0, std::string(200000, 'x'), false, 200},
      {"negative is no limit", -5, Chunked(200000, 70000), true, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server, because the limit is given at construction.
    StartServer({.max_request_body_size = c.limit});
    HttpRequest request{.method = "POST", .target = "/size", .body = c.body};
    // The body already holds the chunk framing, so the request must declare it or the framing
    // would count as content.
    if (c.chunked) request.headers = {{"Transfer-Encoding", "chunked"}};
    HttpConnection connection = Connect();
    auto response = connection.RoundTrip(request);
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status, c.status);
    if (c.status == 413) {
      EXPECT_EQ(response->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response->body, "Request Entity Too Large");
      // After a refusal the connection has to end, since the unread rest of the body could
      // otherwise be taken for the next request.
      EXPECT_TRUE(connection.WaitClosed(std::chrono::seconds(5)));
    }
  }
}

// A single field of 9000 bytes is enough to pass the limit of 8192, and the connection is closed
// after the answer.
TEST_F(HttpServerTest, OversizedHeadersAre431) {
  StartServer({.max_header_bytes = 8192});
  HttpConnection connection = Connect();
  auto response =
      connection.RoundTrip({.target = "/empty", .headers = {{"X-Big", std::string(9000, 'a')}}});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 431);
  EXPECT_TRUE(connection.WaitClosed(std::chrono::seconds(5)));
}

TEST_F(HttpServerTest, MalformedRequestsAre400AndClose) {
  StartServer();
  // The rows break one thing at a time, among them the version, a field without a colon, a percent
  // escape, a target without a leading slash, two lengths that disagree and a chunk size that is
  // not hexadecimal. In each of them the server can't be sure where the next request would start,
  // or what this one asks for.
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /empty HTTP/2.0\r\n\r\n",
      "GET /empty HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /size HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /size HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
      "POST /size HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const char* request : cases) {
    SCOPED_TRACE(request);
    // A fresh connection per case is needed, as the server closes the one that carried the bad
    // request.
    HttpConnection connection = Connect();
    ASSERT_TRUE(connection.Send(request));
    auto response = connection.Read();
    ASSERT_TRUE(response) << response.error().Text();
    EXPECT_EQ(response->status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(response->body, "400 Bad Request");
    EXPECT_EQ(response->Header("Connection"), "close");
    EXPECT_TRUE(connection.WaitClosed(std::chrono::seconds(5)));
  }
}

// Only the path of the full URL picks the route; the foreign host and the query don't keep /header
// from matching.
TEST_F(HttpServerTest, AbsoluteFormTargetsAreServedByTheirPath) {
  StartServer();
  auto response =
      Fetch(port_, {.target = "http://example.com/header?q=1", .headers = {{"X-Test", "abs"}}});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body, "abs");
}

// The text "partial", written before the throw, must not reach the client: the error body replaces
// it whole. The next request uses the same connection, so a handler's exception costs neither the
// connection nor the server.
TEST_F(HttpServerTest, ThrowingHandlerIsAnswered500AndTheServerGoesOn) {
  StartServer();
  HttpConnection connection = Connect();
  auto response = connection.RoundTrip({.target = "/throw"});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->body, R"({"data":null,"message":"internal server error","status":500})");
  auto next = connection.RoundTrip({.target = "/empty"});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->status, 200);
}

TEST_F(HttpServerTest, ExpectContinueGetsAnInterimAnswer) {
  StartServer();
  HttpConnection connection = Connect();
  // Only the head is sent here. The client holds the body back until it has read the interim
  // answer, so a server that waited silently for the five bytes would leave both sides stuck.
  ASSERT_TRUE(connection.Send(
      "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = connection.Read();
  ASSERT_TRUE(interim) << interim.error().Text();
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(connection.Send("hello"));
  auto response = connection.Read();
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->body, "5");
}

// /empty is registered for GET alone, so HEAD finds no route and gets 404. Content-Length still
// states the 18 bytes that the body would have had.
TEST_F(HttpServerTest, HeadGetsHeadersOnly) {
  StartServer();
  HttpConnection connection = Connect();
  auto response = connection.RoundTrip({.method = "HEAD", .target = "/empty"});
  ASSERT_TRUE(response) << response.error().Text();
  EXPECT_EQ(response->status, 404);
  EXPECT_EQ(response->Header("Content-Length"), "18");
  EXPECT_EQ(response->body, "");
  // If those body bytes had been sent after all, they would be read here in place of the next
  // status line.
  auto next = connection.RoundTrip({.target = "/empty"});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_EQ(next->status, 200);
}

// Three connections stall at different points: before any byte, inside an unfinished head, and
// after a completed exchange. The server has to close each of them without help from the client.
TEST_F(HttpServerTest, IdleAndSlowConnectionsAreClosed) {
  StartServer({.read_timeout = std::chrono::milliseconds(100),
               .idle_timeout = std::chrono::milliseconds(100),
               .write_timeout = std::chrono::milliseconds(100)});
  HttpConnection idle = Connect();
  EXPECT_TRUE(idle.WaitClosed(std::chrono::seconds(5)));

  HttpConnection slow = Connect();
  ASSERT_TRUE(slow.Send("GET /empty HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.WaitClosed(std::chrono::seconds(5)));

  HttpConnection kept = Connect();
  ASSERT_TRUE(kept.RoundTrip({.target = "/empty"}));
  EXPECT_TRUE(kept.WaitClosed(std::chrono::seconds(5)));

  // The timeouts bound reading and writing, not the handler.
  auto slow_handler = Fetch(port_, {.target = "/sleep?400"});
  ASSERT_TRUE(slow_handler) << slow_handler.error().Text();
  EXPECT_EQ(slow_handler->body, "awake");
}

TEST_F(HttpServerTest, StartFailsWhenThePortIsTaken) {
  StartServer();
  // The fixture's server still holds the port, so binding it again has to fail. Start reports that
  // as an error value that names the address and the failing step, and the system's own reason
  // follows.
  Server second({.address = "127.0.0.1:" + std::to_string(port_)});
  auto started = second.Start();
  ASSERT_FALSE(started);
  EXPECT_NE(
      started.error().Text().find("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: "),
      std::string::npos)
      << started.error().Text();

  struct Case {
    const char* address;
    // Each address fails for its own reason: 70000 is above the largest port 65535, ::1:80 lacks
    // the brackets that would set an IPv6 host apart from its port, and names under .invalid are
    // reserved never to resolve.
    const char* reason;
  } bad[] = {{":abc", "unknown port"},
             {":70000", "invalid port"},
             {"8888", "missing port"},
             {"::1:80", "too many colons"},
             {"nohost.invalid:80", "unknown host"}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.address);
    Server server({.address = c.address});
    auto result = server.Start();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().Text().find(c.reason), std::string::npos) << result.error().Text();
  }
}

}  // namespace
}  // namespace folio::frame
