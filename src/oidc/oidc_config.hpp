// The save hook of identity-provider records: a write that changes the discovery address fills
// the endpoints from the provider's discovery document.
#pragma once

#include "frame/result.hpp"
#include "oidc/oidc_discovery.hpp"
#include "persistence/hooks.hpp"
#include "persistence/records.hpp"

namespace folio::oidc {

// When `tx` changes OidcDiscoveryUrl, fetches the document at the record's (new) address and
// overwrites Issuer, AuthorizationEndpoint, TokenEndpoint, UserInfoEndpoint and JwksUri with its
// values; otherwise leaves the record alone and fetches nothing (inserts and whole-record saves
// never fetch). A failed fetch fails the write with "更新OIDC配置失败: <cause>".
Result<void> BeforeSave(persistence::model::OidcConfig& o, const persistence::WriteInfo& tx);

// The record members that discovery fills, each with the document member it comes from.
struct DiscoveredField {
  const char* member;  // the record member's name, as FieldValues names it
  std::string OidcDiscoveryResp::*from;
  std::string persistence::model::OidcConfig::*to;
};
inline constexpr DiscoveredField kDiscoveredFields[] = {
    {"Issuer", &OidcDiscoveryResp::Issuer, &persistence::model::OidcConfig::Issuer},
    {"AuthorizationEndpoint", &OidcDiscoveryResp::AuthorizationEndpoint,
     &persistence::model::OidcConfig::AuthorizationEndpoint},
    {"TokenEndpoint", &OidcDiscoveryResp::TokenEndpoint,
     &persistence::model::OidcConfig::TokenEndpoint},
    {"UserInfoEndpoint", &OidcDiscoveryResp::UserInfoEndpoint,
     &persistence::model::OidcConfig::UserInfoEndpoint},
    {"JwksUri", &OidcDiscoveryResp::JwksUri, &persistence::model::OidcConfig::JwksUri},
};

// Overwrites the members of `config` that discovery fills with the values of `doc`.
void ApplyDiscovery(const OidcDiscoveryResp& doc, persistence::model::OidcConfig& config);

// Plugs BeforeSave into the persistence layer's hook of provider records; called at start-up.
void InstallOidcConfigHook();

}  // namespace folio::oidc
