// The public view of an identity provider: never its client identifier, secret or endpoints.
#pragma once

#include <boost/json/value.hpp>
#include <string>

#include "persistence/records.hpp"

namespace folio::oidc {

struct OidcConfigDto {
  std::string Name;         // "name"
  std::string DisplayName;  // "display_name"
  std::string Icon;         // "icon"
  std::string LoginUrl;     // "login_url"
};

// Name, DisplayName and Icon of the record; LoginUrl empty.
OidcConfigDto ToDto(const persistence::model::OidcConfig& o);

// {"name":…,"display_name":…,"icon":…,"login_url":…} in that order.
boost::json::value ToJson(const OidcConfigDto& dto);

}  // namespace folio::oidc
