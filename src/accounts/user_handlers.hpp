// The account handlers: bind the request, call the account service, answer with the envelope.
// Each writes exactly one answer and logs nothing.
#pragma once

#include "accounts/user_service.hpp"
#include "frame/context.hpp"

namespace folio::accounts {

class UserType {
 public:
  constexpr explicit UserType(const UserService& service) : service_(&service) {}

  // POST /login: sets "token" and "refresh_token"; data {"token":…,"user":{…}}.
  void Login(frame::Context& c) const;
  // POST /register: as Login, for a new account.
  void Register(frame::Context& c) const;
  // POST /email/verify: data {"success":true}.
  void VerifyEmail(frame::Context& c) const;
  // GET /u/:id: data the user's public view.
  void GetUser(frame::Context& c) const;
  // POST /logout: ends the request's session and clears both cookies; data null.
  void Logout(frame::Context& c) const;
  // PUT /u/:id: only the signed-in owner of the profile; data {"user":null}.
  void UpdateUser(frame::Context& c) const;

 private:
  const UserService* service_;
};

inline constexpr UserService kUserService{};
inline constexpr UserType User{kUserService};

}  // namespace folio::accounts
