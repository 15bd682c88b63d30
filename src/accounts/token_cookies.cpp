/*
 * Writes, clears and reads the two token cookies. The setters and the clearing function build
 * their field values through FormatTokenCookie, and ClearsTokenCookie recognises a cleared cookie
 * by the start of that same format, so the two must change together.
 */
#include "accounts/token_cookies.hpp"

#include "frame/env.hpp"
#include "frame/form_encoding.hpp"

namespace folio::accounts {
namespace {

constexpr std::int64_t kDefaultTokenCookieSeconds = 300;

std::int64_t TokenCookieLifetime() {
  return frame::Env.GetAsInt("TOKEN_DURATION", kDefaultTokenCookieSeconds);
}

// Matches a cleared field because FormatTokenCookie puts ";" straight after an empty value;
// "token=abc; ..." does not start this way.
std::string ClearedPrefix() { return std::string(kTokenCookie) + "=;"; }

}  // namespace

std::string FormatTokenCookie(std::string_view name, std::string_view value,
                              std::int64_t max_age_seconds) {
  std::string field(name);
  field += '=';
  field += frame::FormEscape(value);
  // A lifetime of 0 or less leaves the attribute out, so the browser keeps the cookie for its
  // session instead of expiring it at once.
  if (max_age_seconds >= 1) {
    field += "; max-age=";
    field += std::to_string(max_age_seconds);
  }
  field += "; path=/; HttpOnly; secure; SameSite=Lax";
  return field;
}

void SetTokenCookie(frame::Context& c, std::string_view token) {
  c.SetCookie(kTokenCookie, FormatTokenCookie(kTokenCookie, token, TokenCookieLifetime()));
}

void SetTokenAndRefreshTokenCookie(frame::Context& c, std::string_view token,
                                   std::string_view refresh_token) {
  SetTokenCookie(c, token);
  c.SetCookie(kRefreshTokenCookie, FormatTokenCookie(kRefreshTokenCookie, refresh_token, 0));
}

void ClearTokenAndRefreshTokenCookie(frame::Context& c) {
  c.SetCookie(kTokenCookie, FormatTokenCookie(kTokenCookie, "", 0));
  c.SetCookie(kRefreshTokenCookie, FormatTokenCookie(kRefreshTokenCookie, "", 0));
}

bool ClearsTokenCookie(const frame::Context& c) {
  for (const auto& [name, field] : c.SetCookies()) {
    if (name == kTokenCookie) return field.starts_with(ClearedPrefix());
  }
  return false;
}

std::string RequestTokenCookie(const frame::Context& c, std::string_view name) {
  std::string value = c.Cookie(name).value_or("");
  // The length test keeps a lone quote, which is both first and last character, from being taken
  // for a pair.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace folio::accounts
