/*
 * Builds the public view of a provider in steps: ToDto copies the display members, ListOidcConfigs
 * sets the login link, and ToJson serialises the result.
 */
#include "oidc/oidc_config_dto.hpp"

#include <boost/json/object.hpp>

namespace folio::oidc {

OidcConfigDto ToDto(const persistence::model::OidcConfig& o) {
  return OidcConfigDto{
      .Name = o.Name, .DisplayName = o.DisplayName, .Icon = o.Icon, .LoginUrl = ""};
}

boost::json::value ToJson(const OidcConfigDto& dto) {
  boost::json::object o;
  o["name"] = dto.Name;
  o["display_name"] = dto.DisplayName;
  o["icon"] = dto.Icon;
  o["login_url"] = dto.LoginUrl;
  return o;
}

}  // namespace folio::oidc
