// The bytes of an HTTP/1.x response built from a Context, kept apart from the socket code so that
// the framing rules can be tested on their own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "frame/context.hpp"

namespace folio::frame {

struct ResponseFraming {
  bool http11 = true;          // the request's version: HTTP/1.1, else HTTP/1.0
  bool keep_alive = true;      // false adds "Connection: close"
  bool head = false;           // a HEAD request: headers only, Content-Length kept
  std::string_view date = {};  // the server's Date value, written as it is; none when empty
};

// Status line, Date, the context's headers and Set-Cookie fields in their order, Content-Length
// (not for 1xx, 204 and 304, which carry no body) and the body. Framing headers set by handlers
// (Content-Length, Transfer-Encoding, Connection) are ignored; CR and LF in values become spaces;
// fields whose name is not a token are dropped.
void SerializeResponse(const Context& c, const ResponseFraming& framing, std::string& out);

// What SerializeResponse writes before the body; true when c.ResponseBody() follows it on the
// wire (not for a HEAD request nor a status without a body). A large body is then written from
// where it lies instead of being copied behind the header.
bool SerializeResponseHead(const Context& c, const ResponseFraming& framing, std::string& out);

// A plain-text answer of the server itself ("400 Bad Request"), closing the connection.
std::string PlainResponse(int status, std::string_view content_type, std::string_view body,
                          std::string_view date);

// True for the statuses whose answers carry no body: 1xx, 204 and 304.
bool HasNoBody(int status);

// The reason phrase of a status code ("Not Found"); empty for codes without one.
std::string_view StatusText(int status);

// An IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);

}  // namespace folio::frame
