// Stand-ins that keep the route table whole until the real sign-in handlers are wired in; each is
// one small function, to be replaced by its real counterpart and deleted.
#pragma once

#include "frame/context.hpp"

namespace folio::app {

// The identity-provider sign-in handlers; each answers 500 "internal server error".
class UserType {
 public:
  void OidcList(frame::Context& c) const;
  void OidcLogin(frame::Context& c) const;
};

inline constexpr UserType User{};

}  // namespace folio::app
