#include "accounts/auth_gate.hpp"

#include <chrono>
#include <string>

#include "accounts/current_user.hpp"
#include "accounts/session_cache.hpp"
#include "accounts/token_cookies.hpp"
#include "frame/env.hpp"
#include "frame/envelope.hpp"
#include "frame/secret_compare.hpp"
#include "persistence/database.hpp"

namespace folio::accounts {
namespace {

void Refuse(frame::Context& c) { frame::resps::UnAuthorized(c, "unauthorized access"); }

// The access token this thread renewed last. Issue times are whole seconds, so within one
// second the same identity signs to the same bytes: it is signed once a second, not once a
// request.
struct LastRenewal {
  std::int64_t second = 0;
  std::uint64_t user_id = 0;
  std::string session_key;
  bool stateful = false;
  std::string secret;
  std::string token;
};

// A copy of the refresh token's identity with a fresh issue time, as the new access token.
void RenewToken(frame::Context& c, const security::Claims& refresh_claims) {
  // The environment does not change while the process runs.
  static const auto duration =
      std::chrono::hours(frame::Env.GetAsInt("REFRESH_TOKEN_DURATION", 30));
  thread_local LastRenewal last;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const std::string secret = frame::Env.Get("JWT_SECRET");
  const bool same =
      !last.token.empty() && last.second == second && last.user_id == refresh_claims.UserID &&
      last.session_key == refresh_claims.SessionKey && last.stateful == refresh_claims.Stateful &&
      frame::SecretsEqual(last.secret, secret);
  if (!same) {
    auto token = security::Jwt
                     .NewClaims(refresh_claims.UserID, refresh_claims.SessionKey,
                                refresh_claims.Stateful, duration, now)
                     .ToString();
    if (!token) {
      frame::resps::InternalServerError(c, "internal server error");
      return;
    }
    last = {second, refresh_claims.UserID, refresh_claims.SessionKey, refresh_claims.Stateful,
            secret, std::move(*token)};
  }
  SetTokenCookie(c, last.token);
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
