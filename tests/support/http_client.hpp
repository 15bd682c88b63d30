// A tiny blocking HTTP/1.1 client for tests: it sends the bytes it is given (or a request it
// formats) and hands back the exact status line, headers in their order and body bytes.
//
//   auto response = Fetch(port, {.method = "POST", .target = "/api/v1/label/l"});
//   EXPECT_EQ(response->status, 401);
//   EXPECT_EQ(response->Header("Content-Type"), "application/json; charset=utf-8");
//
// For keep-alive, pipelining and malformed requests, hold an HttpConnection and Send() raw bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/result.hpp"

namespace folio::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  std::string status_line;  // "HTTP/1.1 200 OK", without CRLF
  int status = 0;
  HeaderList headers;  // as sent, in order
  std::string body;    // chunked bodies decoded
  std::string raw;     // every byte of this response as received

  // The first header of that name, matched without regard to case; nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // Every value of that header, in order.
  std::vector<std::string> Headers(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  HeaderList headers = {};  // "Host" is added unless present
  std::string body = {};    // sent with Content-Length unless a Transfer-Encoding header is given

  std::string Serialize() const;
};

class HttpConnection {
 public:
  // Connects to host:port (numeric IPv4 or IPv6). Every later read waits at most `timeout`.
  static Result<HttpConnection> Connect(
      std::uint16_t port, std::string_view host = "127.0.0.1",
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  HttpConnection(HttpConnection&& other) noexcept;
  HttpConnection& operator=(HttpConnection&& other) noexcept;
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;
  ~HttpConnection();

  Result<void> Send(std::string_view bytes);
  // Reads one response, a 1xx interim one included. `head` marks the answer to a HEAD request,
  // which has no body whatever its Content-Length says.
  Result<HttpResponse> Read(bool head = false);
  // Sends the request and reads its final answer, skipping 1xx interim responses.
  Result<HttpResponse> RoundTrip(const HttpRequest& request);
  // True when the peer closes the connection within `timeout` (bytes that arrive first are
  // dropped).
  bool WaitClosed(std::chrono::milliseconds timeout);
  // Half-closes: the server sees the end of the request stream.
  void ShutdownWrite();

 private:
  HttpConnection(int fd, std::uint16_t port, std::chrono::milliseconds timeout)
      : fd_(fd), port_(port), timeout_(timeout) {}
  // Reads more bytes into buffer_; 0 at end of stream.
  Result<std::size_t> Fill();
  Result<std::string> ReadLine(std::string& raw);
  Result<std::string> ReadExactly(std::size_t n, std::string& raw);

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

// One request on a fresh connection.
Result<HttpResponse> Fetch(std::uint16_t port, const HttpRequest& request);

}  // namespace folio::testing
