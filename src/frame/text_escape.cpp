/*
 * Validates UTF-8 and escapes text for JSON and HTML. The JSON writer copies runs of plain ASCII
 * in one append, then handles the byte that ended the run: ASCII is escaped, anything else must
 * form a valid sequence to be copied. The HTML writer goes byte by byte and does not check UTF-8.
 */
#include "frame/text_escape.hpp"

#include "frame/hex.hpp"

namespace folio::frame {
namespace {

// ASCII that a JSON string holds as it is.
bool IsPlainJson(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendAsciiEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    // Controls without a short form and < > & arrive here. They are all below 0x80, so two hex
    // digits after "00" are enough.
    default:
      out += "\\u00";
      AppendHexByte(out, c);
  }
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  // These bounds apply to the second byte only, and some lead bytes narrow them: E0 80 80 fails
  // because 80 is below A0.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is rejected here, before its later bytes are read.
  if (s.size() < len) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t i = 2; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    std::size_t plain = 0;
    while (plain < s.size() && IsPlainJson(static_cast<unsigned char>(s[plain]))) ++plain;
    out.append(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) break;
    const auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      AppendAsciiEscape(out, c);
      s.remove_prefix(1);
      continue;
    }
    const std::size_t len = Utf8SequenceLength(s);
    if (len == 0) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    const std::string_view seq = s.substr(0, len);
    // U+2028 and U+2029 end lines in JavaScript.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    s.remove_prefix(len);
  }
  out += '"';
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\0':
        out += "\xEF\xBF\xBD";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace folio::frame
