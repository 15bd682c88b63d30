// The authentication gate in front of the protected routes. It admits a request by a valid
// access token in "token" without touching the database, or else by a valid refresh token in
// "refresh_token" whose session is live; then, after the rest of the chain has answered, it
// writes a renewed "token" cookie. Any other request is refused with 401 "unauthorized access"
// and the chain is aborted. The signed-in user's id is handed down as the value "user_id".
#pragma once

#include "frame/context.hpp"
#include "frame/result.hpp"
#include "security/jwt.hpp"

namespace folio::accounts {

// A new gate; every instance behaves the same and keeps no state between requests.
frame::Handler UseAuth();

// Whether the session of `claims` is live: for a stateful token, whether its session row
// exists (an error when the query fails); a token that is not stateful is valid without a query.
Result<bool> isStatefulJwtValid(const security::Claims& claims);

}  // namespace folio::accounts
