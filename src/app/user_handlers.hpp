// The account and sign-in handlers, in one holder that sees both the account service and the
// identity-provider sign-in. Each handler binds, calls the service and answers through
// frame::Handle; it writes exactly one answer and logs nothing.
#pragma once

#include "accounts/user_service.hpp"
#include "frame/context.hpp"
#include "oidc/oidc_login_service.hpp"

namespace folio::app {

class UserType {
 public:
  constexpr UserType(const accounts::UserService& users, const oidc::OidcLoginService& oidc)
      : users_(&users), oidc_(&oidc) {}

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
  // PUT /password: data null; every other session of the account ends.
  void ChangePassword(frame::Context& c) const;
  // POST /password/reset/request: data {"success":true}, whether or not the address is known.
  void RequestPasswordReset(frame::Context& c) const;
  // POST /password/reset: data null; every session of the account ends.
  void ResetPassword(frame::Context& c) const;
  // GET /sessions: data {"sessions":[…]}.
  void ListSessions(frame::Context& c) const;
  // DELETE /sessions/:id: data null.
  void EndSession(frame::Context& c) const;
  // POST /sessions/end-others: data null.
  void EndOtherSessions(frame::Context& c) const;
  // DELETE /u/:id: only the signed-in owner; clears both cookies on success; data null.
  void DeleteUser(frame::Context& c) const;
  // GET /oidc/list: data {"oidc_configs":…}.
  void OidcList(frame::Context& c) const;
  // GET /oidc/login/:name?code=…&state=…: on success sets "token" and "refresh_token"; data
  // {"token":…,"user":{…}}. A failure sets no cookie.
  void OidcLogin(frame::Context& c) const;

 private:
  const accounts::UserService* users_;
  const oidc::OidcLoginService* oidc_;
};

inline constexpr accounts::UserService kUserService{};
inline constexpr oidc::OidcLoginService kOidcLoginService{};
inline constexpr UserType User{kUserService, kOidcLoginService};

}  // namespace folio::app
