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

struct ListOidcConfigResp {
  std::vector<OidcConfigDto> OidcConfigs;  // "oidc_configs"
};

struct OidcLoginReq {
  std::string Name;                     // the route parameter "name"
  std::string Code;                     // the query parameter "code"
  std::string State;                    // the query parameter "state"
  accounts::SessionOrigin Origin = {};  // recorded with the new session; not from the query
};

struct OidcLoginResp {
  std::string Token;
  std::string RefreshToken;
  accounts::UserDto User;
};

// Name from the route parameter "name"; Code and State from the first "code" and "state" of the
// query, decoded (empty when absent). Never fails.
Result<OidcLoginReq> BindOidcLoginReq(const frame::Context& c);

// {"oidc_configs":[…]}, or {"oidc_configs":null} for no provider.
boost::json::value ToJson(const ListOidcConfigResp& resp);
// {"token":…,"user":{…}}; the refresh token travels only in its cookie.
boost::json::value ToJson(const OidcLoginResp& resp);

}  // namespace folio::oidc
