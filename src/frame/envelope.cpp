#include "frame/envelope.hpp"

#include <charconv>
#include <cmath>

#include "frame/service_error.hpp"

namespace folio::frame {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the well-formed UTF-8 sequence at s[i] (no overlongs, surrogates or values above
// U+10FFFF), or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n = c < 0x80                   ? 1
                  : (c >= 0xC2 && c <= 0xDF) ? 2
                  : (c >> 4) == 0xE          ? 3
                  : (c >= 0xF0 && c <= 0xF4) ? 4
                                             : 0;
  if (n <= 1 || i + n > s.size()) return n == 1 ? 1 : 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  if (n == 3 && c == 0xE0 && b(1) < 0xA0) return 0;
  if (n == 3 && c == 0xED && b(1) >= 0xA0) return 0;
  if (n == 4 && c == 0xF0 && b(1) < 0x90) return 0;
  if (n == 4 && c == 0xF4 && b(1) >= 0x90) return 0;
  return n;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = Utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      // U+2028 and U+2029 end lines in JavaScript.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        AppendUnicodeEscape(out, 0x2028 + (static_cast<unsigned char>(s[i + 2]) & 1));
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        AppendUnicodeEscape(out, c);
        break;
      default:
        if (c < 0x20) {
          AppendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case boost::json::kind::double_:
      if (std::isfinite(v.get_double())) {
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.get_double());
        out.append(buf, ec == std::errc() ? end : buf);
      } else {
        out += "null";
      }
      break;
    case boost::json::kind::string:
      AppendString(out, v.get_string());
      break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, member.key());
        out += ':';
        AppendValue(out, member.value());
      }
      out += '}';
      break;
    }
  }
}

bool HasNoBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

}  // namespace

namespace resps {
namespace {

// The cause never reaches the client, only the record's code and message.
void AnswerError(Context& c, const folio::Error& error) {
  auto service_error = errs::AsServiceError(error);
  std::int64_t code = service_error->Code;
  Custom(c, code >= 100 && code <= 999 ? static_cast<int>(code) : 500, service_error->Message,
         nullptr);
}

}  // namespace
}  // namespace resps

std::string SerializeJson(const boost::json::value& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

namespace resps {

void Custom(Context& c, int status, std::string_view message, const boost::json::value& data) {
  if (status < 100 || status > 999) status = 500;
  c.SetStatus(status);
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  if (!HasNoBody(status)) {
    // Written by hand so that the members keep the order data, message, status.
    std::string body = "{\"data\":";
    AppendValue(body, data);
    body += ",\"message\":";
    AppendString(body, message);
    body += ",\"status\":";
    body += std::to_string(status);
    body += '}';
    c.AppendBody(body);
  }
  c.Abort();
}

void Ok(Context& c, std::string_view message, const boost::json::value& data) {
  Custom(c, 200, message, data);
}
void BadRequest(Context& c, std::string_view message) { Custom(c, 400, message, nullptr); }
void UnAuthorized(Context& c, std::string_view message) { Custom(c, 401, message, nullptr); }
void Forbidden(Context& c, std::string_view message) { Custom(c, 403, message, nullptr); }
void InternalServerError(Context& c, std::string_view message) { Custom(c, 500, message, nullptr); }

void Answer(Context& c, const folio::Result<boost::json::value>& result) {
  if (!result) return AnswerError(c, result.error());
  Ok(c, "success", *result);
}

void Answer(Context& c, const folio::Result<void>& result) {
  if (!result) return AnswerError(c, result.error());
  Ok(c, "success", nullptr);
}

}  // namespace resps
}  // namespace folio::frame
