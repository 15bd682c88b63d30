// The save hook of identity-provider records: a write that changes the discovery address fills
// the endpoints from the provider's discovery document.
#pragma once

#include "frame/result.hpp"
#include "persistence/hooks.hpp"
#include "persistence/records.hpp"

namespace folio::oidc {

// When `tx` changes OidcDiscoveryUrl, fetches the document at the record's (new) address and
// overwrites Issuer, AuthorizationEndpoint, TokenEndpoint, UserInfoEndpoint and JwksUri with its
// values; otherwise leaves the record alone and fetches nothing (inserts and whole-record saves
// never fetch). A failed fetch fails the write with "更新OIDC配置失败: <cause>".
Result<void> BeforeSave(persistence::model::OidcConfig& o, const persistence::WriteInfo& tx);

// Plugs BeforeSave into the persistence layer's hook of provider records; called at start-up.
void InstallOidcConfigHook();

}  // namespace folio::oidc
