#include "frame/http_wire.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>

#include "frame/ascii.hpp"

namespace folio::frame {
namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// The fields the server frames the answer with itself; handlers' copies of them are dropped.
bool IsFramingName(std::string_view name) {
  switch (name.size()) {
    case 4:
      return EqualsIgnoreCase(name, "Date");
    case 10:
      return EqualsIgnoreCase(name, "Connection");
    case 14:
      return EqualsIgnoreCase(name, "Content-Length");
    case 17:
      return EqualsIgnoreCase(name, "Transfer-Encoding");
    default:
      return false;
  }
}

constexpr bool IsLineBreak(char c) { return c == '\r' || c == '\n' || c == '\0'; }

void AppendNumber(std::string& out, std::size_t n) {
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), n).ptr;
  out.append(digits, static_cast<std::size_t>(end - digits));
}

// A field whose value comes from a handler: CR, LF and NUL become spaces, so that no value ends
// the field or the head early.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out += ": ";
  const std::size_t start = out.size();
  out.append(value);
  // Looked for over the whole value without stopping early, which lets the loop be vectorised;
  // nearly every value has none.
  bool breaks = false;
  for (char c : value) breaks |= IsLineBreak(c);
  if (breaks) {
    for (std::size_t i = start; i < out.size(); ++i) {
      if (IsLineBreak(out[i])) out[i] = ' ';
    }
  }
  out += "\r\n";
}

void AppendStatusLine(std::string& out, bool http11, int status) {
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  AppendNumber(out, static_cast<std::size_t>(status));
  out += ' ';
  std::string_view text = StatusText(status);
  if (text.empty()) {
    out += "status code ";
    AppendNumber(out, static_cast<std::size_t>(status));
  } else {
    out.append(text);
  }
  out += "\r\n";
}

// The server's own fields (its date, the body's length) need no cleaning.
void AppendDate(std::string& out, std::string_view date) {
  out += "Date: ";
  out.append(date);
  out += "\r\n";
}

void AppendContentLength(std::string& out, std::size_t length) {
  out += "Content-Length: ";
  AppendNumber(out, length);
  out += "\r\n";
}

}  // namespace

bool HasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

std::string HttpDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool SerializeResponseHead(const Context& c, const ResponseFraming& framing, std::string& out) {
  int status = c.Status();
  if (status < 100 || status > 999) status = 500;
  out.clear();
  AppendStatusLine(out, framing.http11, status);
  if (!framing.date.empty()) AppendDate(out, framing.date);
  for (const auto& h : c.ResponseHeaders()) {
    if (IsToken(h.name) && !IsFramingName(h.name)) AppendField(out, h.name, h.value);
  }
  for (const auto& cookie : c.SetCookies()) AppendField(out, "Set-Cookie", cookie.second);
  bool no_body = HasNoBody(status);
  if (!no_body) AppendContentLength(out, c.ResponseBody().size());
  if (!framing.keep_alive) {
    out += "Connection: close\r\n";
  } else if (!framing.http11) {
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  return !no_body && !framing.head;
}

void SerializeResponse(const Context& c, const ResponseFraming& framing, std::string& out) {
  if (SerializeResponseHead(c, framing, out)) out += c.ResponseBody();
}

std::string PlainResponse(int status, std::string_view content_type, std::string_view body,
                          std::string_view date) {
  std::string out;
  AppendStatusLine(out, true, status);
  if (!date.empty()) AppendDate(out, date);
  AppendField(out, "Content-Type", content_type);
  AppendContentLength(out, body.size());
  out += "Connection: close\r\n\r\n";
  out.append(body);
  return out;
}

}  // namespace folio::frame
