// The signed-in user of a request behind the authentication gate.
#pragma once

#include <optional>

#include "frame/context.hpp"
#include "persistence/records.hpp"

namespace folio::accounts {

// The request-scoped value that the gate sets: the user's id as a std::uint64_t.
inline constexpr char kUserIDKey[] = "user_id";
// The session key of the token that admitted the request as a std::string; empty for a token
// that names no session.
inline constexpr char kSessionKeyKey[] = "session_key";

// The user record of "user_id"; nullopt when the value is absent or 0, when the user cannot be
// read (no such user included) and for a record whose ID is 0. Never fails.
std::optional<persistence::model::User> GetCurrentUser(const frame::Context& c);

}  // namespace folio::accounts
