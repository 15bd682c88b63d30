/*
 * Checks the exact bytes that a filled Context turns into as an HTTP response. A test resets a
 * context, sets status, headers, cookies and body as a handler would, and then serializes it with
 * a ResponseFraming that holds what the connection decides. Expected texts are whole responses, so
 * field order and spacing count too. Shared bodies and the date format have tests of their own.
 */
#include "frame/http_wire.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace folio::frame {
namespace {

// Fields come out in a fixed order: date, the handler's headers, Content-Length, then Connection.
// The last appears only where it departs from the version's default, so close is written for
// HTTP/1.1 and keep-alive for HTTP/1.0.
TEST(HttpWireTest, FramesResponses) {
  struct Case {
    const char* name;
    int status;
    // Names that belong to the framing are dropped whatever their case, but only on a full match:
    // DATE goes, while Datum and Content-Langth stay. A name containing a space is dropped with
    // its value. CR, LF and NUL in a value each become one space, so "a\r\nSet-Cookie" stays
    // inside its field as "a  Set-Cookie".
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    ResponseFraming framing;
    // Some literals are split after an escape, because a digit that followed directly would be
    // read as part of it. The value holding NUL bytes is built with its length of 36, since a
    // plain C string would end at the first one.
    std::string want;
  } cases[] = {
      {"empty 200", 200, {}, "", {}, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"body and date",
       401,
       {{"Content-Type", "application/json; charset=utf-8"}},
       "{}",
       {.date = "Sun, 06 Nov 1994 08:49:37 GMT"},
       "HTTP/1.1 401 Unauthorized\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
       "Content-Type: application/json; charset=utf-8\r\nContent-Length: 2\r\n\r\n{}"},
      {"closing",
       404,
       {},
       "x",
       {.keep_alive = false},
       "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx"},
      {"HTTP/1.0 kept alive",
       200,
       {},
       "",
       {.http11 = false},
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
      {"HEAD keeps the length, drops the body",
       404,
       {},
       "abc",
       {.head = true},
       "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\n"},
      {"204 has no length and no body", 204, {}, "", {}, "HTTP/1.1 204 No Content\r\n\r\n"},
      {"framing headers of handlers ignored",
       200,
       {{"content-length", "99"}, {"Transfer-Encoding", "chunked"}, {"Connection", "x"}},
       "ab",
       {},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"},
      {"no header splitting",
       200,
       {{"X-A", "a\r\nSet-Cookie: evil=1"}, {"Bad Name", "v"}},
       "",
       {},
       "HTTP/1.1 200 OK\r\nX-A: a  Set-Cookie: evil=1\r\nContent-Length: 0\r\n\r\n"},
      {"line breaks anywhere in short and long values, tabs and UTF-8 kept",
       200,
       {{"X-B", std::string("\0"
                            "123456789abcdef\t0123456789abcdef\r\n\0",
                            36)},
        {"X-C", "a\rb"},
        {"X-D",
         "0123456789\n\xc3\xa9"
         "123456789"}},
       "",
       {},
       "HTTP/1.1 200 OK\r\nX-B:  123456789abcdef\t0123456789abcdef   \r\n"
       "X-C: a b\r\nX-D: 0123456789 \xc3\xa9"
       "123456789\r\nContent-Length: 0\r\n\r\n"},
      {"framing names only as a whole",
       200,
       {{"DATE", "x"}, {"Datum", "1"}, {"Content-Langth", "2"}, {"Connections", "3"}},
       "",
       {},
       "HTTP/1.1 200 OK\r\nDatum: 1\r\nContent-Langth: 2\r\nConnections: 3\r\n"
       "Content-Length: 0\r\n\r\n"},
      {"unknown status",
       599,
       {},
       "",
       {},
       "HTTP/1.1 599 status code 599\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    // A body shared with a kept answer frames as a copied one; the head alone, then the body
    // when it goes out, give the same bytes as the whole.
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (shared ? ", shared body" : ""));
      Context ctx;
      // Reset comes first, as it starts a new exchange; the status, headers and body set after it
      // form the response.
      ctx.Reset("GET", "/", {}, "");
      ctx.SetStatus(c.status);
      for (const auto& [name, value] : c.headers) ctx.SetHeader(name, value);
      if (shared) {
        ctx.ShareBody(std::make_shared<const std::string>(c.body));
      } else {
        ctx.AppendBody(c.body);
      }
      std::string out;
      SerializeResponse(ctx, c.framing, out);
      EXPECT_EQ(out, c.want);
      std::string head;
      // The returned flag tells the caller whether the body is to be sent. For a HEAD request it
      // must be false, although the head still gives Content-Length 3.
      if (SerializeResponseHead(ctx, c.framing, head)) head += ctx.ResponseBody();
      EXPECT_EQ(head, c.want);
    }
  }
}

// Sharing lets many responses use one stored string, so no response may alter it.
TEST(HttpWireTest, ASharedBodyIsCopiedBeforeItGrowsAndDroppedWithTheResponse) {
  const auto kept = std::make_shared<const std::string>("kept");
  Context ctx;
  ctx.Reset("GET", "/", {}, "");
  ctx.ShareBody(kept);
  EXPECT_TRUE(ctx.Written());
  // Equal data pointers prove that the context refers to the kept string and made no copy.
  EXPECT_EQ(ctx.ResponseBody().data(), kept->data());
  // Appending has to switch to a private copy first, or "kept" would change for its other holders.
  ctx.AppendBody("+more");
  EXPECT_EQ(ctx.ResponseBody(), "kept+more");
  EXPECT_EQ(*kept, "kept");
  ctx.ShareBody(kept);
  ctx.ClearResponse();
  EXPECT_EQ(ctx.ResponseBody(), "");
  EXPECT_FALSE(ctx.Written());
  // A count of one means that the context has let go of its reference; only the local pointer
  // remains.
  EXPECT_EQ(kept.use_count(), 1);
}

TEST(HttpWireTest, SetCookieFieldsFollowTheHeaders) {
  Context ctx;
  ctx.Reset("GET", "/", {}, "");
  ctx.SetCookie("token", "token=a; path=/");
  ctx.SetCookie("refresh_token", "refresh_token=b; path=/");
  // Setting a cookie name again replaces the earlier value in its old place, so token=c is still
  // written ahead of refresh_token.
  ctx.SetCookie("token", "token=c; path=/");
  std::string out;
  SerializeResponse(ctx, {}, out);
  EXPECT_EQ(out,
            "HTTP/1.1 200 OK\r\nSet-Cookie: token=c; path=/\r\n"
            "Set-Cookie: refresh_token=b; path=/\r\nContent-Length: 0\r\n\r\n");
}

// The day keeps its leading zero and the zone is written as GMT.
TEST(HttpWireTest, DateIsImfFixdate) {
  EXPECT_EQ(HttpDate(std::chrono::system_clock::from_time_t(784111777)),
            "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace folio::frame
