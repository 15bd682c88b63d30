/*
 * Turns a handler's Context into the bytes of an HTTP/1.x answer, appended piece by piece to one
 * string. SerializeResponseHead fixes the order: status line, date, handler fields, cookies, then
 * the length, connection field and blank line; SerializeResponse adds the body when told that one
 * follows. PlainResponse builds the server's own closing answers from the same helpers. Handler
 * fields are filtered by name and cleaned by value on the way in, so only the server decides where
 * the head and the body end.
 */
#include "frame/http_wire.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "frame/ascii.hpp"

namespace folio::frame {
namespace {

// Built at compile time and indexed by byte value. Bytes from 0x80 up stay false, so a field name
// holding UTF-8 is no token.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// An empty name is refused, as is one with a space, colon, CR or LF; AppendField relies on this
// because it copies names unchanged.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast keeps the index in 0..255 where char is signed.
    if (!kTokenChars[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

// The fields the server frames the answer with itself; handlers' copies of them are dropped.
bool IsFramingName(std::string_view name) {
  // The length picks the one name worth comparing, so "Server" (6) is rejected without a
  // comparison. A name added here needs the case of its own length.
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

// Eight bytes at a time: a word with no byte below 0x0E holds none of the three, and nearly
// every value is made of such words only.
bool HasLineBreak(std::string_view s) {
  // Below eight bytes the size() - 8 further down would wrap around, so short values are checked
  // byte by byte.
  if (s.size() < 8) return std::any_of(s.begin(), s.end(), IsLineBreak);
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // For 13 bytes the words start at 0 and at min(8, 5) = 5, so the second reads bytes 5 to 12 and
  // never runs past the end.
  for (std::size_t i = 0; i < s.size(); i += 8) {
    // The last word may overlap the one before it.
    const char* word = s.data() + std::min(i, s.size() - 8);
    std::uint64_t w;
    std::memcpy(&w, word, sizeof w);
    // Subtracting 0x0E from a byte below it borrows into the high bit, and ~w discards bytes whose
    // high bit was set already. The test also fires on harmless bytes such as a tab (0x09), so
    // any_of has the last word.
    if (((w - kOnes * 0x0E) & ~w & kHighs) != 0 && std::any_of(word, word + 8, IsLineBreak)) {
      return true;
    }
  }
  return false;
}

// Adds pieces to the end of a string with one change of its size, made up front for the bytes
// that the Put calls then fill exactly.
class Appender {
 public:
  // The Put calls must add up to exactly n bytes: fewer leave NULs at the end, more write past it.
  // The pointer is taken after resize, which may move the buffer, and `out` must not change size
  // while the Appender is in use.
  Appender(std::string& out, std::size_t n) {
    const std::size_t at = out.size();
    out.resize(at + n);
    at_ = out.data() + at;
  }
  // Returns where the piece starts, so that the caller can still edit it in place.
  char* Put(std::string_view bytes) {
    char* const start = at_;
    std::memcpy(at_, bytes.data(), bytes.size());
    at_ += bytes.size();
    return start;
  }

 private:
  char* at_;
};

// The decimal digits of n, written into `buffer`.
std::string_view Digits(std::size_t n, std::array<char, 20>& buffer) {
  // Twenty characters hold the largest 64-bit value, 18446744073709551615, so the conversion
  // cannot run out of room. The view returned points into `buffer` and lives only as long as it
  // does.
  const char* end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), n).ptr;
  return {buffer.data(), static_cast<std::size_t>(end - buffer.data())};
}

// A field whose value comes from a handler: CR, LF and NUL become spaces, so that no value ends
// the field or the head early.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  // The 4 counts ": " and the closing CR LF.
  Appender field(out, name.size() + value.size() + 4);
  field.Put(name);
  field.Put(": ");
  char* const written = field.Put(value);
  // Replacement is done on the copy, one byte for one, so the size reserved above still fits:
  // "a\r\nb" goes out as "a", two spaces, "b".
  if (HasLineBreak(value)) std::replace_if(written, written + value.size(), IsLineBreak, ' ');
  field.Put("\r\n");
}

// "HTTP/1.1 404 Not Found\r\n", or "status code 599" in place of an unknown reason phrase.
std::string StatusLine(int status) {
  std::array<char, 20> buffer;
  const std::string_view code = Digits(static_cast<std::size_t>(status), buffer);
  std::string line = "HTTP/1.1 ";
  line.append(code);
  line += ' ';
  const std::string_view text = StatusText(status);
  if (text.empty()) {
    line += "status code ";
    line.append(code);
  } else {
    line.append(text);
  }
  line += "\r\n";
  return line;
}

// Appends the line for any status, from the table when it has a reason phrase and built on the
// spot otherwise, as for 599.
void AppendStatusLine(std::string& out, bool http11, int status) {
  // The lines of the statuses with a reason phrase, made once: nearly every answer has one.
  static const std::array<std::string, 1000> kLines = [] {
    std::array<std::string, 1000> lines;
    for (int code = 100; code < 1000; ++code) {
      if (!StatusText(code).empty()) lines[static_cast<std::size_t>(code)] = StatusLine(code);
    }
    return lines;
  }();
  const std::size_t at = out.size();
  if (status >= 0 && status < 1000 && !kLines[static_cast<std::size_t>(status)].empty()) {
    out.append(kLines[static_cast<std::size_t>(status)]);
  } else {
    out.append(StatusLine(status));
  }
  // Lines are made for HTTP/1.1; offset 7 is the minor version digit, counted from `at` because
  // `out` may already hold other bytes.
  if (!http11) out[at + 7] = '0';
}

// The server's own fields (its date, the body's length, the connection's fate) need no cleaning.
void AppendDate(std::string& out, std::string_view date) {
  Appender field(out, 6 + date.size() + 2);
  field.Put("Date: ");
  field.Put(date);
  field.Put("\r\n");
}

// Content-Length unless `no_body`, then `connection` and the blank line that ends the head.
void AppendHeadEnd(std::string& out, bool no_body, std::size_t length,
                   std::string_view connection) {
  std::array<char, 20> buffer;
  const std::string_view digits = no_body ? std::string_view() : Digits(length, buffer);
  const std::string_view name = "Content-Length: ";
  Appender end(out, (no_body ? 0 : name.size() + digits.size() + 2) + connection.size() + 2);
  if (!no_body) {
    end.Put(name);
    end.Put(digits);
    end.Put("\r\n");
  }
  end.Put(connection);
  end.Put("\r\n");
}

}  // namespace

bool HasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

// An empty result keeps a code out of the table in AppendStatusLine and makes StatusLine write its
// substitute text. The views refer to literals and stay valid.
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
  // The English names are spelled out here because the header's format is fixed, whatever the
  // process's locale. tm_wday counts from Sunday as 0 and tm_mon from January as 0.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Replaces whatever `out` held. The result tells the caller whether to send the body, which is
// never copied here.
bool SerializeResponseHead(const Context& c, const ResponseFraming& framing, std::string& out) {
  int status = c.Status();
  // A status that is not three digits, such as 0 or 1000, goes out as 500, before HasNoBody and
  // the status line look at it.
  if (status < 100 || status > 999) status = 500;
  out.clear();
  AppendStatusLine(out, framing.http11, status);
  if (!framing.date.empty()) AppendDate(out, framing.date);
  for (const auto& h : c.ResponseHeaders()) {
    // A handler's Date is dropped even when framing.date is empty, and the answer then has none.
    if (IsToken(h.name) && !IsFramingName(h.name)) AppendField(out, h.name, h.value);
  }
  // Each cookie gets a field of its own, and its value is cleaned like any other.
  for (const auto& cookie : c.SetCookies()) AppendField(out, "Set-Cookie", cookie.second);
  const bool no_body = HasNoBody(status);
  // The length is the body's real size for a HEAD request too. HTTP/1.1 connections persist by
  // default and need no field for it, whereas an HTTP/1.0 client must be told.
  AppendHeadEnd(out, no_body, c.ResponseBody().size(),
                !framing.keep_alive ? "Connection: close\r\n"
                : framing.http11    ? ""
                                    : "Connection: keep-alive\r\n");
  return !no_body && !framing.head;
}

void SerializeResponse(const Context& c, const ResponseFraming& framing, std::string& out) {
  if (SerializeResponseHead(c, framing, out)) out += c.ResponseBody();
}

// Writes Content-Length and the body without asking HasNoBody, so `status` must be one that
// carries a body.
std::string PlainResponse(int status, std::string_view content_type, std::string_view body,
                          std::string_view date) {
  std::string out;
  AppendStatusLine(out, true, status);
  if (!date.empty()) AppendDate(out, date);
  AppendField(out, "Content-Type", content_type);
  AppendHeadEnd(out, false, body.size(), "Connection: close\r\n");
  out.append(body);
  return out;
}

}  // namespace folio::frame
