// Signed tokens: HS256 JSON Web Tokens (RFC 7519) in the compact form of RFC 7515, keyed with
// JWT_SECRET, which is read anew at every signing and every verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.hpp"

namespace folio::security {

using UnixTime = std::chrono::sys_seconds;

// The content of a token: the registered claims of RFC 7519, then the system's own three.
struct Claims {
  std::string Issuer;
  std::string Subject;
  std::vector<std::string> Audience;
  std::optional<UnixTime> ExpirationTime;
  std::optional<UnixTime> NotBefore;
  std::optional<UnixTime> IssuedAt;
  std::string TokenID;
  std::uint64_t UserID = 0;
  std::string SessionKey;
  bool Stateful = false;

  const std::vector<std::string>& GetAudience() const { return Audience; }
  std::optional<UnixTime> GetExpirationTime() const { return ExpirationTime; }
  std::optional<UnixTime> GetIssuedAt() const { return IssuedAt; }
  const std::string& GetIssuer() const { return Issuer; }
  std::optional<UnixTime> GetNotBefore() const { return NotBefore; }
  const std::string& GetSubject() const { return Subject; }

  // The signed token: header {"alg":"HS256","typ":"JWT"}, the payload with its keys in member
  // order (empty registered claims left out; "user_id", "session_key" and "stateful" always
  // written), and the HMAC-SHA-256 of both under JWT_SECRET. Fails only when JWT_SECRET is empty.
  Result<std::string> ToString() const;
};

class JwtUtils {
 public:
  // Claims issued at `now` (cut down to the second) and expiring `duration` later; a duration
  // beyond the representable range saturates. Never fails.
  Claims NewClaims(std::uint64_t user_id, std::string session_key, bool stateful,
                   std::chrono::seconds duration, std::chrono::system_clock::time_point now) const;
  Claims NewClaims(std::uint64_t user_id, std::string session_key, bool stateful,
                   std::chrono::seconds duration) const;

  // The claims of `token` when it is well formed, its "alg" is "HS256", its signature matches
  // JWT_SECRET (which must not be empty), `now` is strictly before its "exp" (when present) and
  // not before its "nbf" (when present). Any other token is refused with an error; the wording
  // of the error is not meant for clients.
  Result<Claims> ParseJsonWebTokenWithoutState(std::string_view token,
                                               std::chrono::system_clock::time_point now) const;
  Result<Claims> ParseJsonWebTokenWithoutState(std::string_view token) const;
};

inline constexpr JwtUtils Jwt{};

}  // namespace folio::security
