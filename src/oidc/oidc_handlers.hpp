// The sign-in handlers of identity providers: bind the request, call the account service, answer
// with the envelope. Each writes exactly one answer and logs nothing.
#pragma once

#include <boost/json/value.hpp>

#include "frame/context.hpp"
#include "oidc/oidc_login_service.hpp"

namespace folio::oidc {

// Name from the route parameter "name"; Code and State from the first "code" and "state" of the
// query, decoded (empty when absent). Never fails.
OidcLoginReq BindOidcLoginReq(const frame::Context& c);

// {"oidc_configs":[…]}, or {"oidc_configs":null} for no provider.
boost::json::value ToJson(const ListOidcConfigResp& resp);
// {"token":…,"user":{…}}; the refresh token travels only in its cookie.
boost::json::value ToJson(const OidcLoginResp& resp);

class UserType {
 public:
  constexpr explicit UserType(const UserService& service) : service_(&service) {}

  // GET /oidc/list: data {"oidc_configs":…}.
  void OidcList(frame::Context& c) const;
  // GET /oidc/login/:name?code=…&state=…: on success sets "token" and "refresh_token"; data
  // {"token":…,"user":{…}}. A failure sets no cookie.
  void OidcLogin(frame::Context& c) const;

 private:
  const UserService* service_;
};

inline constexpr UserService kUserService{};
inline constexpr UserType User{kUserService};

}  // namespace folio::oidc
