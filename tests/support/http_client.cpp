/*
 * Speaks HTTP/1.1 to a test server over one blocking TCP socket. A request is serialized to text,
 * sent whole, and its answer parsed from a buffer that is refilled from the socket when it runs
 * short. Bytes beyond the current response stay in that buffer, so responses on one connection
 * have to be read in the order they arrive. While parsing, each consumed byte is also copied into
 * the response's raw text. Failures of the socket and of line parsing come back as error results.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "support/exchange_log.hpp"

namespace folio::testing {
namespace {

// The size check comes first because std::equal reads as many characters of b as a has. The casts
// matter because std::tolower is undefined for negative char values, which bytes above 127 can be.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

// Reads errno, so it must be called before any other system call can overwrite it.
folio::Error SystemError(std::string_view what) {
  return folio::Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) out.push_back(value);
  }
  return out;
}

// Defaults are added only where the caller gave no header of that name, so a test can send a
// deliberately wrong Host or Content-Length. The body "a=1" gets "Content-Length: 3"; an empty
// body gets no length header at all.
std::string HttpRequest::Serialize() const {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  if (!HasHeader(headers, "Host")) out += "Host: localhost\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  if (!body.empty() && !HasHeader(headers, "Content-Length") &&
      !HasHeader(headers, "Transfer-Encoding")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

Result<HttpConnection> HttpConnection::Connect(std::uint16_t port, std::string_view host,
                                               std::chrono::milliseconds timeout) {
  std::string host_text(host);
  // One zeroed storage serves both families. The address text is tried as IPv4, then as IPv6, and
  // whichever parses sets the family that socket() uses below. Host names are not resolved.
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, host_text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, host_text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return folio::Error("not a numeric address: " + host_text);
  }
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SystemError("socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // The error text is built before close(), which may change errno.
    auto error = SystemError("connect to " + host_text + ":" + std::to_string(port));
    ::close(fd);
    return error;
  }
  return HttpConnection(fd, port, timeout);
}

HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      port_(other.port_),
      timeout_(other.timeout_),
      buffer_(std::move(other.buffer_)) {}

HttpConnection& HttpConnection::operator=(HttpConnection&& other) noexcept {
  if (this != &other) {
    // The connection held so far is closed before its descriptor is overwritten, otherwise it
    // would leak. The self-move check keeps this from closing the very descriptor being kept.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    port_ = other.port_;
    timeout_ = other.timeout_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

HttpConnection::~HttpConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> HttpConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send() may take only part of the bytes, so the loop drops what was accepted and goes on.
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SystemError("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> HttpConnection::Fill() {
  pollfd p{fd_, POLLIN, 0};
  // The timeout covers this one wait, not the whole response: a server that keeps trickling bytes
  // can take longer in total.
  int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) return folio::Error("timed out waiting for the server");
  if (ready < 0) return SystemError("poll");
  char chunk[16384];
  ssize_t n;
  do {
    n = ::recv(fd_, chunk, sizeof chunk, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return SystemError("recv");
  // At end of stream n is 0, so nothing is appended and the caller gets 0. What that means is left
  // to the caller: an error inside a line or a sized body, the normal end of an unsized one.
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return static_cast<std::size_t>(n);
}

Result<std::string> HttpConnection::ReadLine(std::string& raw) {
  for (;;) {
    // The search runs on what is already buffered before the socket is touched, so a line that
    // came in with an earlier read returns without waiting. The CRLF goes into raw but not into
    // the returned line.
    std::size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      raw += buffer_.substr(0, end + 2);
      buffer_.erase(0, end + 2);
      return line;
    }
    auto n = Fill();
    if (!n) return n.error();
    if (*n == 0) return folio::Error("connection closed inside a line");
  }
}

// Takes n bytes and leaves any surplus in buffer_ for the next read, which is what makes pipelined
// responses work.
Result<std::string> HttpConnection::ReadExactly(std::size_t n, std::string& raw) {
  while (buffer_.size() < n) {
    auto got = Fill();
    if (!got) return got.error();
    if (*got == 0) return folio::Error("connection closed inside a body");
  }
  std::string out = buffer_.substr(0, n);
  raw += out;
  buffer_.erase(0, n);
  return out;
}

Result<HttpResponse> HttpConnection::Read(bool head) {
  HttpResponse response;
  auto status_line = ReadLine(response.raw);
  if (!status_line) return status_line.error();
  response.status_line = *status_line;
  std::size_t space = status_line->find(' ');
  if (status_line->rfind("HTTP/", 0) != 0 || space == std::string::npos) {
    return folio::Error("not a status line: " + *status_line);
  }
  // The number after the first space is taken: "HTTP/1.1 204 No Content" gives 204.
  response.status = std::atoi(status_line->c_str() + space + 1);
  for (;;) {
    auto line = ReadLine(response.raw);
    if (!line) return line.error();
    if (line->empty()) break;
    std::size_t colon = line->find(':');
    if (colon == std::string::npos) return folio::Error("not a header line: " + *line);
    std::string value = line->substr(colon + 1);
    // Strips blanks on both sides. For a value of blanks alone, the first erase gets npos and
    // empties the string; the second then computes npos + 1, which is 0, and erases nothing more.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    response.headers.emplace_back(line->substr(0, colon), value);
  }
  int s = response.status;
  // These answers end at the blank line. Waiting for a body would block until the timeout on a
  // connection that stays open.
  if (head || (s >= 100 && s < 200) || s == 204 || s == 304) return response;

  // Checked before Content-Length, so chunked framing wins when a response carries both.
  auto encoding = response.Header("Transfer-Encoding");
  if (encoding && EqualsIgnoreCase(*encoding, "chunked")) {
    for (;;) {
      auto size_line = ReadLine(response.raw);
      if (!size_line) return size_line.error();
      // The size is hexadecimal and parsing stops at the first other character, so a chunk
      // extension is ignored: "1a;x=y" gives 26.
      std::size_t size = std::stoul(*size_line, nullptr, 16);
      if (size == 0) break;
      // The two extra bytes are the CRLF that closes the chunk. They are kept in raw and cut from
      // the body, so size 5 reads 7 bytes and adds 5.
      auto chunk = ReadExactly(size + 2, response.raw);
      if (!chunk) return chunk.error();
      response.body += chunk->substr(0, size);
    }
    // Trailer lines are consumed up to the blank line, or they would be taken for the next
    // response's status line. They show up in raw, not in headers.
    for (;;) {
      auto trailer = ReadLine(response.raw);
      if (!trailer) return trailer.error();
      if (trailer->empty()) break;
    }
    return response;
  }
  if (auto length = response.Header("Content-Length")) {
    auto body = ReadExactly(std::stoul(*length), response.raw);
    if (!body) return body.error();
    response.body = std::move(*body);
    return response;
  }
  // Neither: the body ends with the connection.
  for (;;) {
    // Bytes pile up in buffer_ until the peer closes; some may already be there from reading the
    // headers.
    auto n = Fill();
    if (!n) return n.error();
    if (*n == 0) break;
  }
  response.raw += buffer_;
  response.body = std::move(buffer_);
  buffer_.clear();
  return response;
}

Result<HttpResponse> HttpConnection::RoundTrip(const HttpRequest& request) {
  if (auto sent = Send(request.Serialize()); !sent) return sent.error();
  // Read cannot tell from the response that it answers a HEAD request, so the method is passed on
  // here.
  bool head = request.method == "HEAD";
  for (;;) {
    auto response = Read(head);
    // Leaves the loop on an error or on any status outside 100 to 199. A 100 followed by a 200
    // therefore returns the 200, and just that final response is recorded.
    if (!response || response->status >= 200 || response->status < 100) {
      if (response) RecordExchange(port_, request, *response);
      return response;
    }
  }
}

bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
  // The deadline is fixed once, so bytes that keep arriving cannot extend the wait.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // A reset counts as closed too: a peer that closes with unread input may send a reset instead
    // of an orderly end.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Just the sending side ends; the response can still be read afterwards.
void HttpConnection::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// The connection is local, so it closes on return, whatever keep-alive the server offered.
Result<HttpResponse> Fetch(std::uint16_t port, const HttpRequest& request) {
  auto connection = HttpConnection::Connect(port);
  if (!connection) return connection.error();
  return connection->RoundTrip(request);
}

}  // namespace folio::testing
