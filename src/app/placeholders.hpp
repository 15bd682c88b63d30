// Stand-ins that keep the route table whole until the real gates and account handlers are wired
// in; each is one small function, to be replaced by its real counterpart and deleted.
#pragma once

#include "frame/context.hpp"

namespace folio::app {

// Refuses every request: 401 "unauthorized access".
frame::Handler UseAuth();

// The account handlers; each answers 500 "internal server error".
class UserType {
 public:
  void Login(frame::Context& c) const;
  void Register(frame::Context& c) const;
  void VerifyEmail(frame::Context& c) const;
  void OidcList(frame::Context& c) const;
  void OidcLogin(frame::Context& c) const;
  void GetUser(frame::Context& c) const;
  void Logout(frame::Context& c) const;
  void UpdateUser(frame::Context& c) const;
};

inline constexpr UserType User{};

}  // namespace folio::app
