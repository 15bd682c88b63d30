#include "accounts/auth_gate.hpp"

#include <chrono>

#include "accounts/current_user.hpp"
#include "accounts/token_cookies.hpp"
#include "frame/env.hpp"
#include "frame/envelope.hpp"
#include "persistence/session_repo.hpp"

namespace folio::accounts {
namespace {

void Refuse(frame::Context& c) { frame::resps::UnAuthorized(c, "unauthorized access"); }

// A copy of the refresh token's identity with a fresh issue time, as the new access token.
void RenewToken(frame::Context& c, const security::Claims& refresh_claims) {
  const auto duration = std::chrono::hours(frame::Env.GetAsInt("REFRESH_TOKEN_DURATION", 30));
  auto token = security::Jwt
                   .NewClaims(refresh_claims.UserID, refresh_claims.SessionKey,
                              refresh_claims.Stateful, duration)
                   .ToString();
  if (!token) {
    frame::resps::InternalServerError(c, "internal server error");
    return;
  }
  SetTokenCookie(c, *token);
}

void Admit(frame::Context& c) {
  auto token_claims =
      security::Jwt.ParseJsonWebTokenWithoutState(RequestTokenCookie(c, kTokenCookie));
  if (token_claims) {
    c.SetValue(kUserIDKey, token_claims->UserID);
    c.Next();
    return;
  }
  auto refresh_claims =
      security::Jwt.ParseJsonWebTokenWithoutState(RequestTokenCookie(c, kRefreshTokenCookie));
  if (!refresh_claims) return Refuse(c);
  auto valid = isStatefulJwtValid(*refresh_claims);
  if (!valid || !*valid) return Refuse(c);

  c.SetValue(kUserIDKey, refresh_claims->UserID);
  c.Next();
  // A response that signs the user out keeps its cleared cookies.
  if (ClearsTokenCookie(c)) return;
  RenewToken(c, *refresh_claims);
}

}  // namespace

frame::Handler UseAuth() { return Admit; }

Result<bool> isStatefulJwtValid(const security::Claims& claims) {
  if (!claims.Stateful) return true;
  return persistence::repo::Session.IsSessionValid(claims.SessionKey);
}

}  // namespace folio::accounts
