#include "oidc/oidc_config.hpp"

#include "oidc/oidc_discovery.hpp"

namespace folio::oidc {

Result<void> BeforeSave(persistence::model::OidcConfig& o, const persistence::WriteInfo& tx) {
  if (!tx.Changes("OidcDiscoveryUrl")) return Ok();
  auto doc = updateOidcConfigFromUrl(o.OidcDiscoveryUrl);
  if (!doc) return Error::Wrap("更新OIDC配置失败", std::move(doc).error());
  o.Issuer = doc->Issuer;
  o.AuthorizationEndpoint = doc->AuthorizationEndpoint;
  o.TokenEndpoint = doc->TokenEndpoint;
  o.UserInfoEndpoint = doc->UserInfoEndpoint;
  o.JwksUri = doc->JwksUri;
  return Ok();
}

void InstallOidcConfigHook() {
  persistence::SetBeforeSave<persistence::model::OidcConfig>(BeforeSave);
}

}  // namespace folio::oidc
