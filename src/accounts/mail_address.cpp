/*
 * Checks that a text is exactly one mailbox and splits it into display name and address.
 * ParseAddress first refuses bad UTF-8 and control characters, and the Parser relies on that: it
 * accepts bytes from 0x80 up without decoding them and can use NUL as its end mark. Mailbox drives
 * the other parsing methods, which share the cursor pos_ and move it past what they accept. A
 * failed attempt can leave the cursor midway, so Mailbox rewinds before its second one.
 */
#include "accounts/mail_address.hpp"

#include <optional>

namespace folio::accounts {
namespace {

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // The smallest value allowed is looked up by sequence length: C0 80 decodes to 0, below 0x80
    // for two bytes, and is refused, as is ED A0 80, which decodes to the surrogate U+D800.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool IsAtext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;  // UTF-8 (RFC 6532), checked as a whole beforehand
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool IsDotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Reading s[i + 1] stays in range because the last character is known not to be a full stop.
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(s[i])) {
      return false;
    }
  }
  return true;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<MailAddress> Mailbox() {
    if (!SkipCfws()) return Fail("unbalanced comment");
    if (AtEnd()) return Fail("empty address");
    const std::size_t start = pos_;
    // A bare address first; if that does not take the whole text, a name-addr.
    Result<std::string> bare = BareAddress();
    if (bare && SkipCfws() && AtEnd()) return MailAddress{{}, std::move(*bare)};
    // Without an angle bracket the text can only have meant a bare address.
    if (!bare && s_.find('<') == std::string_view::npos) return bare.error();
    pos_ = start;
    std::string name;
    if (Peek() != '<') {
      Result<std::string> phrase = Phrase();
      if (!phrase) return phrase.error();
      name = std::move(*phrase);
    }
    if (Peek() != '<') return Fail("no angle-addr");
    ++pos_;
    Result<std::string> address = BareAddress();
    if (!address) return address.error();
    if (Peek() != '>') return Fail("unclosed angle-addr");
    ++pos_;
    if (!SkipCfws()) return Fail("unbalanced comment");
    if (!AtEnd()) return Fail("text after the address");
    return MailAddress{std::move(name), std::move(*address)};
  }

 private:
  static Error Fail(std::string_view why) { return Error("invalid address: " + std::string(why)); }

  bool AtEnd() const { return pos_ == s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  // White space and (nested) comments; false on an unclosed comment.
  bool SkipCfws() {
    while (!AtEnd()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t') {
        ++pos_;
      } else if (c == '(') {
        // The loop consumes the opening parenthesis itself, so "(a(b)c)" takes the depth through
        // 1, 2, 1 and 0; a backslash hides the next character from the count.
        int depth = 0;
        do {
          if (AtEnd()) return false;
          const char d = s_[pos_++];
          if (d == '\\') {
            if (AtEnd()) return false;
            ++pos_;
          } else if (d == '(') {
            ++depth;
          } else if (d == ')') {
            --depth;
          }
        } while (depth > 0);
      } else {
        break;
      }
    }
    return true;
  }

  // The content of a quoted-string, unescaped; pos_ at the opening quote.
  Result<std::string> QuotedString() {
    ++pos_;
    std::string out;
    while (!AtEnd()) {
      const char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (AtEnd()) break;
        out += s_[pos_++];
      } else {
        out += c;
      }
    }
    return Fail("unclosed quoted-string");
  }

  std::string_view DotAtomText() {
    const std::size_t start = pos_;
    while (!AtEnd() && (IsAtext(s_[pos_]) || s_[pos_] == '.')) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  Result<std::string> BareAddress() {
    std::string local;
    bool quoted = false;
    if (Peek() == '"') {
      Result<std::string> q = QuotedString();
      if (!q) return q.error();
      local = std::move(*q);
      quoted = true;
    } else {
      local = std::string(DotAtomText());
      if (!IsDotAtom(local)) return Fail("bad local-part");
    }
    if (Peek() != '@') return Fail("missing @");
    ++pos_;
    std::string domain;
    if (Peek() == '[') {
      const std::size_t start = pos_++;
      while (!AtEnd() && s_[pos_] != ']') {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c <= 32 || c == '[' || c == '\\' || c == 127) return Fail("bad domain-literal");
        ++pos_;
      }
      if (AtEnd()) return Fail("unclosed domain-literal");
      ++pos_;
      domain = std::string(s_.substr(start, pos_ - start));
    } else {
      domain = std::string(DotAtomText());
      if (!IsDotAtom(domain)) return Fail("bad domain");
    }
    if (quoted && !IsDotAtom(local)) {
      std::string q = "\"";
      for (char c : local) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      local = q + "\"";
    }
    return local + "@" + domain;
  }

  // One or more words (atoms, quoted-strings, and the full stops of obsolete phrases), joined
  // with single spaces.
  Result<std::string> Phrase() {
    std::string out;
    bool any = false;
    while (true) {
      if (!SkipCfws()) return Fail("unbalanced comment");
      std::string word;
      if (Peek() == '"') {
        Result<std::string> q = QuotedString();
        if (!q) return q.error();
        word = std::move(*q);
      } else {
        word = std::string(DotAtomText());
        // An empty word means that the next character starts neither an atom nor a quoted-string,
        // such as "<"; it is left unread for Mailbox to judge.
        if (word.empty()) break;
      }
      if (any) out += ' ';
      out += word;
      any = true;
    }
    if (!any) return Fail("empty display name");
    return out;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<MailAddress> ParseAddress(std::string_view text) {
  if (!IsValidUtf8(text)) return Error("invalid address: not UTF-8");
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Refusing CR and LF here keeps a parsed address on one line; a tab passes because SkipCfws
    // treats it as white space.
    if ((u < 32 && c != '\t') || u == 127) return Error("invalid address: control character");
  }
  return Parser(text).Mailbox();
}

}  // namespace folio::accounts
