#include "content/viewer.hpp"

#include "accounts/auth_gate.hpp"
#include "accounts/current_user.hpp"
#include "accounts/token_cookies.hpp"
#include "security/jwt.hpp"

namespace folio::content {
namespace {

// The user id that the auth gate would admit, read without answering or renewing.
std::uint64_t CookieUserID(const frame::Context& c) {
  const std::string token = accounts::RequestTokenCookie(c, accounts::kTokenCookie);
  if (!token.empty()) {
    if (auto claims = security::Jwt.ParseJsonWebTokenWithoutState(token)) return claims->UserID;
  }
  const std::string refresh = accounts::RequestTokenCookie(c, accounts::kRefreshTokenCookie);
  if (refresh.empty()) return 0;
  auto claims = security::Jwt.ParseJsonWebTokenWithoutState(refresh);
  if (!claims) return 0;
  auto live = accounts::isStatefulJwtValid(*claims);
  return live && *live ? claims->UserID : 0;
}

}  // namespace

Viewer ViewerOf(frame::Context& c) {
  if (c.Value<std::uint64_t>(accounts::kUserIDKey).value_or(0) == 0) {
    // Nothing to look up for a request without cookies, the common case of a public read.
    if (!c.HasHeader("Cookie")) return {};
    const std::uint64_t id = CookieUserID(c);
    if (id == 0) return {};
    c.SetValue(accounts::kUserIDKey, id);
  }
  auto user = accounts::GetCurrentUser(c);
  if (!user) return {};
  return {user->ID, user->Role == kAdminRole};
}

}  // namespace folio::content
