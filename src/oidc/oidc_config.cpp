/*
 * Runs the discovery fetch inside a provider record's save, gated on a changed address, and copies
 * the result through the field table.
 */
#include "oidc/oidc_config.hpp"

namespace folio::oidc {

Result<void> BeforeSave(persistence::model::OidcConfig& o, const persistence::WriteInfo& tx) {
  if (!tx.Changes("OidcDiscoveryUrl")) return Ok();
  auto doc = updateOidcConfigFromUrl(o.OidcDiscoveryUrl);
  if (!doc) return Error::Wrap("更新OIDC配置失败", std::move(doc).error());
  // Reached only after a successful fetch, so a failure leaves the record's endpoints untouched.
  ApplyDiscovery(*doc, o);
  return Ok();
}

void ApplyDiscovery(const OidcDiscoveryResp& doc, persistence::model::OidcConfig& config) {
  for (const DiscoveredField& f : kDiscoveredFields) config.*f.to = doc.*f.from;
}

void InstallOidcConfigHook() {
  persistence::SetBeforeSave<persistence::model::OidcConfig>(BeforeSave);
}

}  // namespace folio::oidc
