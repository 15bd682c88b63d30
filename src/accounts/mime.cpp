/*
 * Builds the text of a mail from a MailMessage: header fields, a blank line and a quoted-printable
 * body. WriteMessage puts the parts in order; variable header values are cut into tokens, as
 * Q-encoded words or at their spaces, and Fold joins the tokens into lines. The body takes a
 * separate path through EncodeQuotedPrintable, which keeps its own count of the line length. The
 * functions share no state, and broken UTF-8 is encoded byte by byte rather than refused.
 */
#include "accounts/mime.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "accounts/mail_address.hpp"
#include "frame/hex.hpp"
#include "frame/text_escape.hpp"

namespace folio::accounts {
namespace {

constexpr std::size_t kMaxLine = 76;
void AppendQuotedByte(std::string& out, unsigned char b) {
  out += '=';
  frame::AppendHexByte(out, b, frame::HexCase::kUpper);
}

// Line breaks count here too, so a CR or LF in a value becomes =0D or =0A inside an encoded word
// and cannot start a header line of its own.
bool NeedsEncoding(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (c != '\t' && (u < 32 || u > 126)) return true;
  }
  return false;
}

// Characters that stand for themselves in a Q-encoded word wherever it appears (RFC 2047 5.3).
bool IsQSafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '!' ||
         c == '*' || c == '+' || c == '-' || c == '/';
}

// Q-encoded words for `text`, none splitting a character; the first fits in `first_room`
// characters, the others in 75, the most RFC 2047 allows.
std::vector<std::string> EncodeWords(std::string_view text, std::size_t first_room) {
  static constexpr std::string_view kPrefix = "=?UTF-8?q?";
  static constexpr std::string_view kSuffix = "?=";
  std::vector<std::string> words;
  std::string current;
  std::size_t room = first_room;
  for (std::size_t i = 0; i < text.size();) {
    // A broken sequence is taken one byte at a time.
    const std::size_t len = std::max<std::size_t>(1, frame::Utf8SequenceLength(text.substr(i)));
    std::string piece;
    for (std::size_t k = 0; k < len; ++k) {
      const char c = text[i + k];
      if (c == ' ') {
        piece += '_';
      } else if (IsQSafe(c)) {
        piece += c;
      } else {
        AppendQuotedByte(piece, static_cast<unsigned char>(c));
      }
    }
    // Prefix and suffix take 12 characters, so a room of 75 leaves 63 for content. A piece is one
    // whole character: "é" is the six characters =C3=A9 and moves to the next word undivided. An
    // empty word takes its piece whatever the room, so no empty word is pushed here.
    if (!current.empty() &&
        kPrefix.size() + current.size() + piece.size() + kSuffix.size() > room) {
      words.push_back(std::string(kPrefix) + current + std::string(kSuffix));
      current.clear();
      room = 75;
    }
    current += piece;
    i += len;
  }
  if (!current.empty() || words.empty()) {
    words.push_back(std::string(kPrefix) + current + std::string(kSuffix));
  }
  return words;
}

// "Name: " and the tokens, folded before a token that would pass the line limit.
std::string Fold(std::string_view name, const std::vector<std::string>& tokens) {
  std::string out(name);
  out += ':';
  std::size_t line = out.size();
  for (const std::string& token : tokens) {
    // The second test keeps the first token on the line of the field name, however long it is. A
    // folded line begins with the space added below, which marks it as a continuation.
    if (line + 1 + token.size() > kMaxLine && line > name.size() + 1) {
      out += "\r\n";
      line = 0;
    }
    out += ' ';
    out += token;
    line += 1 + token.size();
  }
  out += "\r\n";
  return out;
}

std::vector<std::string> SplitAtSpaces(std::string_view value) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t space = value.find(' ', start);
    const std::size_t end = space == std::string_view::npos ? value.size() : space;
    // Two spaces in a row give an empty token between them, so Fold writes both spaces back.
    tokens.emplace_back(value.substr(start, end - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return tokens;
}

// Characters that RFC 5322 reserves in an address, and white space, make a display name need
// quotes.
bool NeedsQuotes(std::string_view name) {
  if (name.empty()) return true;
  for (char c : name) {
    if (std::string_view("()<>[]:;@\\,.\"\t").find(c) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string EncodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t line = 0;
  auto put = [&](std::string_view unit) {
    // Leave room for the "=" of a soft break.
    if (line + unit.size() > kMaxLine - 1) {
      out += "=\r\n";
      line = 0;
    }
    out += unit;
    line += unit.size();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A lone LF and a CRLF both become CRLF; a CR without LF falls through and is written as =0D.
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    // White space right before a line break or the end of the text is written as =20 or =09, since
    // mail transport may strip it there.
    const bool at_line_end = i + 1 == text.size() || text[i + 1] == '\n' ||
                             (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
    const auto u = static_cast<unsigned char>(c);
    if ((c == ' ' || c == '\t') && !at_line_end) {
      put(std::string_view(&c, 1));
    } else if (u >= 33 && u <= 126 && c != '=') {
      put(std::string_view(&c, 1));
    } else {
      std::string unit;
      AppendQuotedByte(unit, u);
      put(unit);
    }
  }
  return out;
}

std::string WriteHeaderField(std::string_view name, std::string_view value) {
  if (NeedsEncoding(value)) {
    // The first word shares its line with the name, colon and space: for "Subject" its room is 76
    // - 7 - 2 = 67.
    return Fold(name, EncodeWords(value, kMaxLine - name.size() - 2));
  }
  return Fold(name, SplitAtSpaces(value));
}

std::string WriteAddressField(std::string_view name, std::string_view value) {
  Result<MailAddress> parsed = ParseAddress(value);
  // A value that does not parse is still written, as an ordinary header value.
  if (!parsed) return WriteHeaderField(name, value);
  if (parsed->name.empty()) return Fold(name, {parsed->address});
  std::vector<std::string> tokens;
  if (NeedsEncoding(parsed->name)) {
    tokens = EncodeWords(parsed->name, kMaxLine - name.size() - 2);
  } else if (NeedsQuotes(parsed->name)) {
    std::string quoted = "\"";
    for (char c : parsed->name) {
      if (c == '"' || c == '\\') quoted += '\\';
      quoted += c;
    }
    tokens.push_back(quoted + "\"");
  } else {
    tokens = SplitAtSpaces(parsed->name);
  }
  tokens.push_back("<" + parsed->address + ">");
  return Fold(name, tokens);
}

// The offset is added before gmtime_r so that the UTC fields show local time, and its sign is
// printed apart from its size: t = 0 with 19800 gives "Thu, 01 Jan 1970 05:30:00 +0530".
std::string FormatMailDate(std::time_t t, long utc_offset_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t shifted = t + utc_offset_seconds;
  std::tm tm{};
  gmtime_r(&shifted, &tm);
  const long minutes = (utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds) / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                utc_offset_seconds < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return buf;
}

std::string FormatLocalMailDate(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // The offset is the one in force at `t`, daylight saving included.
  return FormatMailDate(t, tm.tm_gmtoff);
}

std::string WriteMessage(const MailMessage& message) {
  std::string out = "Mime-Version: 1.0\r\n";
  out += WriteHeaderField("Date", message.date);
  out += WriteAddressField("From", message.from);
  out += WriteAddressField("To", message.to);
  out += WriteHeaderField("Subject", message.subject);
  out += "Content-Type: ";
  out += message.is_html ? "text/html" : "text/plain";
  out += "; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: quoted-printable\r\n";
  out += "\r\n";
  out += EncodeQuotedPrintable(message.body);
  return out;
}

}  // namespace folio::accounts
