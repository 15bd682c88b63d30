#include "accounts/auth_gate.hpp"

#include <chrono>

#include "accounts/current_user.hpp"
#include "accounts/session_cache.hpp"
#include "accounts/token_cookies.hpp"
#include "frame/env.hpp"
#include "frame/envelope.hpp"
#include "persistence/database.hpp"

namespace folio::accounts {
namespace {

void Refuse(frame::Context& c) { frame::resps::UnAuthorized(c, "unauthorized access"); }

// A copy of the refresh token's identity with a fresh issue time, as the new access token.
void RenewToken(frame::Context& c, const security::Claims& refresh_claims) {
  // The environment does not change while the process runs.
  static const auto duration =
      std::chrono::hours(frame::Env.GetAsInt("REFRESH_TOKEN_DURATION", 30));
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

// The claims of the token in cookie `name` when it verifies and its session, if it names one,
// lives.
std::optional<security::Claims> Admissible(const frame::Context& c, std::string_view name) {
  auto claims = security::Jwt.ParseJsonWebTokenWithoutState(RequestTokenCookie(c, name));
  if (!claims) return std::nullopt;
  auto valid = isStatefulJwtValid(*claims);
  if (!valid || !*valid) return std::nullopt;
  return std::move(*claims);
}

struct Admission {
  security::Claims claims;
  bool by_refresh_token = false;
};

std::optional<Admission> Judge(const frame::Context& c) {
  if (auto claims = Admissible(c, kTokenCookie)) return Admission{std::move(*claims), false};
  if (auto claims = Admissible(c, kRefreshTokenCookie)) return Admission{std::move(*claims), true};
  return std::nullopt;
}

void Admit(frame::Context& c) {
  // Sessions are looked up in the database: over the network, that waits on the blocking pool.
  if (persistence::RoundTripsBlock() && c.Offload()) return;
  auto admission = Judge(c);
  if (!admission) return Refuse(c);
  c.SetValue(kUserIDKey, admission->claims.UserID);
  c.SetValue(kSessionKeyKey, admission->claims.SessionKey);
  c.Next();
  // A chain moved to the pool is answered there.
  if (!admission->by_refresh_token || c.OffloadRequested()) return;
  // A response that signs the user out keeps its cleared cookies.
  if (ClearsTokenCookie(c)) return;
  RenewToken(c, admission->claims);
}

}  // namespace

frame::Handler UseAuth() { return Admit; }

Result<bool> isStatefulJwtValid(const security::Claims& claims) {
  if (!claims.Stateful) return true;
  return Sessions().IsLive(claims.SessionKey, claims.UserID);
}

std::optional<std::uint64_t> SignedInUserID(const frame::Context& c) {
  auto admission = Judge(c);
  if (!admission) return std::nullopt;
  return admission->claims.UserID;
}

}  // namespace folio::accounts
