#include "accounts/input_rules.hpp"

#include <utf8proc.h>

#include <boost/json/object.hpp>
#include <cstdlib>
#include <memory>
#include <optional>

#include "accounts/mail_address.hpp"
#include "frame/env.hpp"
#include "frame/envelope.hpp"
#include "frame/service_error.hpp"

namespace folio::accounts {
namespace {

struct FreeDeleter {
  void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// `text` mapped by utf8proc with `options`; nullopt when it is not valid UTF-8.
std::optional<std::string> Map(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                   static_cast<utf8proc_ssize_t>(text.size()), &out,
                   static_cast<utf8proc_option_t>(options | UTF8PROC_STABLE));
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

// Calls `visit(code_point)` for each character; false when the text is not UTF-8.
template <typename Visit>
bool ForEachCodePoint(std::string_view text, Visit visit) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) return false;
    visit(cp);
    p += n;
    left -= n;
  }
  return true;
}

// Characters, or -1 when the text is not UTF-8.
std::int64_t Length(std::string_view text) {
  std::int64_t n = 0;
  if (!ForEachCodePoint(text, [&](utf8proc_int32_t) { ++n; })) return -1;
  return n;
}

bool IsBlank(utf8proc_int32_t cp) {
  return cp == '\t' || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

// Control, format (zero-width and direction marks), separator and surrogate characters: none can
// be seen in a name, so they only serve to make one name look like another.
bool IsHidden(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

// `text` without leading and trailing blanks (space separators and tabs).
std::string_view TrimBlanks(std::string_view text) {
  auto first_kept = [&](std::string_view s) -> std::size_t {
    std::size_t at = 0;
    while (at < s.size()) {
      utf8proc_int32_t cp = 0;
      const utf8proc_ssize_t n =
          utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at),
                           static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
      if (n <= 0 || !IsBlank(cp)) break;
      at += static_cast<std::size_t>(n);
    }
    return at;
  };
  text.remove_prefix(first_kept(text));
  // From the end: step back over whole characters while they are blanks.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    utf8proc_int32_t cp = 0;
    const std::string_view last = text.substr(start);
    const utf8proc_ssize_t n =
        utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(last.data()),
                         static_cast<utf8proc_ssize_t>(last.size()), &cp);
    if (n <= 0 || static_cast<std::size_t>(n) != last.size() || !IsBlank(cp)) break;
    text.remove_suffix(last.size());
  }
  return text;
}

}  // namespace

Error InvalidField(std::string_view field, std::string_view rule, std::int64_t limit) {
  boost::json::object data{{"field", field}, {"rule", rule}};
  if (limit > 0) data["limit"] = limit;
  return frame::WithData(frame::errs::New(400, "invalid request parameters"), std::move(data));
}

Result<std::string> NormalizeUsername(std::string_view raw) {
  auto normal = Map(TrimBlanks(raw), UTF8PROC_COMPOSE);
  if (!normal) return InvalidField("username", "utf8");
  if (normal->empty()) return InvalidField("username", "required");
  if (Length(*normal) > kUsernameMaxLength) {
    return InvalidField("username", "max_length", kUsernameMaxLength);
  }
  // Also a compatibility form of "@" (full-width, small): it would read as an address.
  if (FoldCase(*normal).find('@') != std::string::npos) {
    return InvalidField("username", "no_at_sign");
  }
  bool hidden = false;
  ForEachCodePoint(*normal, [&](utf8proc_int32_t cp) { hidden = hidden || IsHidden(cp); });
  if (hidden) return InvalidField("username", "no_control_characters");
  return std::move(*normal);
}

Result<void> CheckNickname(std::string_view nickname) {
  const std::int64_t n = Length(nickname);
  if (n < 0) return InvalidField("nickname", "utf8");
  if (n > kNicknameMaxLength) return InvalidField("nickname", "max_length", kNicknameMaxLength);
  return Ok();
}

Result<void> CheckEmail(std::string_view email) {
  if (email.empty()) return InvalidField("email", "required");
  if (static_cast<std::int64_t>(email.size()) > kEmailMaxLength) {
    return InvalidField("email", "max_length", kEmailMaxLength);
  }
  // A bare address parses to itself; a display name, comment, blank or needless quoting does not.
  auto parsed = ParseAddress(email);
  if (!parsed || !parsed->name.empty() || parsed->address != email) {
    return InvalidField("email", "bare_address");
  }
  return Ok();
}

Result<void> CheckNewPassword(std::string_view password) {
  const std::int64_t min_length =
      frame::Env.GetAsInt("PASSWORD_MIN_LENGTH", kDefaultPasswordMinLength);
  if (static_cast<std::int64_t>(password.size()) > kPasswordMaxBytes) {
    return InvalidField("password", "max_bytes", kPasswordMaxBytes);
  }
  const std::int64_t n = Length(password);
  if (n < 0) return InvalidField("password", "utf8");
  if (password.empty()) return InvalidField("password", "required");
  if (n < min_length) return InvalidField("password", "min_length", min_length);
  return Ok();
}

std::string FoldCase(std::string_view text) {
  return Map(text, UTF8PROC_COMPOSE | UTF8PROC_COMPAT | UTF8PROC_CASEFOLD)
      .value_or(std::string(text));
}

std::string Nfc(std::string_view text) {
  return Map(text, UTF8PROC_COMPOSE).value_or(std::string(text));
}

}  // namespace folio::accounts
