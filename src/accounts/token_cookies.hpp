// The token cookies: "token" holds the access token (or one renewed by the gate), "refresh_token"
// the refresh token. Every cookie is written as
//   name=<value, query-escaped>[; max-age=N]; path=/; HttpOnly; secure; SameSite=Lax
// where max-age appears only for a lifetime of 1 second or more.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/context.hpp"

namespace folio::accounts {

inline constexpr char kTokenCookie[] = "token";
inline constexpr char kRefreshTokenCookie[] = "refresh_token";

// One Set-Cookie field value in the form above.
std::string FormatTokenCookie(std::string_view name, std::string_view value,
                              std::int64_t max_age_seconds);

// Sets "token" with TOKEN_DURATION read as seconds (default 300) as its lifetime.
void SetTokenCookie(frame::Context& c, std::string_view token);

// Sets "token" as SetTokenCookie does, then "refresh_token" as a browser-session cookie.
void SetTokenAndRefreshTokenCookie(frame::Context& c, std::string_view token,
                                   std::string_view refresh_token);

// Sets both cookies to the empty value, as browser-session cookies.
void ClearTokenAndRefreshTokenCookie(frame::Context& c);

// True when the response being written sets "token" to the empty value (a sign-out).
bool ClearsTokenCookie(const frame::Context& c);

// The value of the first request cookie named `name`, surrounding blanks and one pair of
// surrounding double quotes removed, percent-escapes kept; empty when there is none.
std::string RequestTokenCookie(const frame::Context& c, std::string_view name);

}  // namespace folio::accounts
