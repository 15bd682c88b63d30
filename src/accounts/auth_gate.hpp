// The authentication gate in front of the protected routes. It admits a request by a valid
// access token in "token", or else by a valid refresh token in "refresh_token"; a token that
// names a session admits only while that session lives (judged through the session cache, so
// the access path makes no query per request). After a refresh-token admission, once the rest
// of the chain has answered, it writes a renewed "token" cookie. Any other request is refused
// with 401 "unauthorized access" and the chain is aborted. The signed-in user's id is handed
// down as the value "user_id", the admitting token's session key as "session_key".
#pragma once

#include <cstdint>
#include <optional>

#include "frame/context.hpp"
#include "frame/result.hpp"
#include "security/jwt.hpp"

namespace folio::accounts {

// A new gate; every instance behaves the same and shares the process's session cache.
frame::Handler UseAuth();

// Whether the session of `claims` is live: for a stateful token, whether its session row is
// live and belongs to a live account of the token's user (an error when the database cannot be
// asked); a token that is not stateful is valid without a query.
Result<bool> isStatefulJwtValid(const security::Claims& claims);

// The user the request's cookies would admit through the gate, for routes without it; nullopt
// when they admit none. Writes nothing.
std::optional<std::uint64_t> SignedInUserID(const frame::Context& c);

}  // namespace folio::accounts
