/*
 * Checks a URI reference by cutting pieces off a narrowing view: the fragment, the query, the
 * scheme and the authority, until only the path is left. Each piece is tested against the
 * characters its place allows, and the first failure ends the check. Percent-escapes are checked
 * for their form and not decoded.
 */
#include "oidc/uri_reference.hpp"

#include <arpa/inet.h>

#include <string>

namespace folio::oidc {
namespace {

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// Whether `s` consists of unreserved, sub-delims, percent-escapes and the `extra` characters.
bool AllOf(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%41" passes, while "%4" fails because index 2 is
      // already past its end.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsScheme(std::string_view s) {
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool IsIpLiteral(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == 'v' ||
      s[0] == 'V') {  // IPvFuture: "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" )
    std::size_t dot = s.find('.');
    // At least one hex digit must stand between the "v" and the dot, and something after it:
    // "v1.x" has its dot at 2 and passes, "v.x" and "v1." fail.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!IsHex(s[i])) return false;
    }
    std::string_view rest = s.substr(dot + 1);
    // AllOf accepts percent-escapes, which this form does not allow, so "%" is ruled out
    // separately.
    return rest.find('%') == std::string_view::npos && AllOf(rest, ":");
  }
  for (char c : s) {
    if (!IsHex(c) && c != ':' && c != '.') return false;
  }
  unsigned char address[16];
  // inet_pton needs a terminated string, hence the copy; the loop above has already refused a NUL
  // byte, which would cut it short.
  return inet_pton(AF_INET6, std::string(s).c_str(), address) == 1;
}

bool IsAuthority(std::string_view s) {
  // With the last "@" as the separator, an earlier one falls into the user part and fails there,
  // as in "a@b@c".
  std::size_t at = s.rfind('@');
  if (at != std::string_view::npos) {
    if (!AllOf(s.substr(0, at), ":")) return false;
    s.remove_prefix(at + 1);
  }
  std::string_view host = s;
  std::string_view port;
  if (!s.empty() && s[0] == '[') {
    std::size_t close = s.find(']');
    if (close == std::string_view::npos || !IsIpLiteral(s.substr(1, close - 1))) return false;
    std::string_view after = s.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    port = after.empty() ? after : after.substr(1);
  } else {
    std::size_t colon = s.find(':');
    if (colon != std::string_view::npos) {
      host = s.substr(0, colon);
      port = s.substr(colon + 1);
    }
    if (!AllOf(host, "")) return false;
  }
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

bool IsPath(std::string_view s) { return AllOf(s, ":@/"); }

}  // namespace

bool IsUriReference(std::string_view text) {
  // The fragment goes first because it may hold a "?" of its own: "a#b?c" has no query.
  std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    if (!AllOf(text.substr(hash + 1), ":@/?")) return false;
    text = text.substr(0, hash);
  }
  std::size_t question = text.find('?');
  if (question != std::string_view::npos) {
    if (!AllOf(text.substr(question + 1), ":@/?")) return false;
    text = text.substr(0, question);
  }
  // A scheme is what stands before the first ":" when no "/" comes earlier; a relative path
  // whose first segment holds a ":" is therefore a URI or nothing.
  std::size_t colon = text.find(':');
  std::size_t slash = text.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    if (!IsScheme(text.substr(0, colon))) return false;
    text = text.substr(colon + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    std::size_t path_start = text.find('/');
    if (!IsAuthority(text.substr(0, path_start))) return false;
    return path_start == std::string_view::npos || IsPath(text.substr(path_start));
  }
  return IsPath(text);
}

}  // namespace folio::oidc
