// Who is asking: nobody, a signed-in user, or an admin (users.role "admin"). Behind the auth
// gate the gate's user id is used; on the open routes the same cookies are read the same way
// (access token, else a refresh token with a live session), without renewing anything.
#pragma once

#include <cstdint>

#include "frame/context.hpp"

namespace folio::content {

inline constexpr char kAdminRole[] = "admin";

struct Viewer {
  std::uint64_t user_id = 0;  // 0: anonymous, or a user that no longer exists
  bool admin = false;
};

Viewer ViewerOf(frame::Context& c);

}  // namespace folio::content
