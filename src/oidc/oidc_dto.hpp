// The sign-in bodies on the wire: the provider list, the callback's request and its answer.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "accounts/dto.hpp"
#include "frame/context.hpp"
#include "frame/result.hpp"
#include "oidc/oidc_config_dto.hpp"

namespace folio::oidc {

// The browser binding of sign-in states: a cookie set by the list answer, whose value each
// state it issues remembers, and which the callback must bring back.
inline constexpr char kOidcBindingCookie[] = "oidc_binding";
inline constexpr std::int64_t kOidcBindingLength = 32;

struct ListOidcConfigReq {
  std::string Binding = {};  // the request's "oidc_binding" cookie, reused when well formed
};

struct ListOidcConfigResp {
  std::vector<OidcConfigDto> OidcConfigs;  // "oidc_configs"
  std::string Binding = {};                // for the cookie; empty when states are not bound
};

struct OidcLoginReq {
  std::string Name;                     // the route parameter "name"
  std::string Code;                     // the query parameter "code"
  std::string State;                    // the query parameter "state"
  std::string Binding = {};             // the "oidc_binding" cookie
  accounts::SessionOrigin Origin = {};  // recorded with the new session and the audit trail
};

struct OidcLoginResp {
  std::string Token;
  std::string RefreshToken;
  accounts::UserDto User;
};

// Name from the route parameter "name"; Code and State from the first "code" and "state" of the
// query, decoded (empty when absent); Binding from the cookie. Never fails.
Result<OidcLoginReq> BindOidcLoginReq(const frame::Context& c);
// The "oidc_binding" cookie of the request. Never fails.
Result<ListOidcConfigReq> BindListOidcConfigReq(const frame::Context& c);
// The Set-Cookie value of the binding: HttpOnly, Secure, SameSite=Lax, max-age 300, path
// /api/v1/user/oidc (only the sign-in routes see it).
std::string FormatBindingCookie(std::string_view binding);

// {"oidc_configs":[…]}, or {"oidc_configs":null} for no provider.
boost::json::value ToJson(const ListOidcConfigResp& resp);
// {"token":…,"user":{…}}; the refresh token travels only in its cookie.
boost::json::value ToJson(const OidcLoginResp& resp);

}  // namespace folio::oidc
