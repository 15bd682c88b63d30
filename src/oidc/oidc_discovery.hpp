// The provider's discovery document (/.well-known/openid-configuration) and its fetch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "frame/http_client.hpp"
#include "frame/result.hpp"

namespace folio::oidc {

// The members read from a discovery document; the first five are required.
struct OidcDiscoveryResp {
  std::string Issuer;                               // "issuer"
  std::string AuthorizationEndpoint;                // "authorization_endpoint"
  std::string TokenEndpoint;                        // "token_endpoint"
  std::string UserInfoEndpoint;                     // "userinfo_endpoint"
  std::string JwksUri;                              // "jwks_uri"
  std::string RegistrationEndpoint;                 // "registration_endpoint"
  std::vector<std::string> ScopesSupported;         // "scopes_supported"
  std::vector<std::string> ResponseTypesSupported;  // "response_types_supported"
  std::vector<std::string> GrantTypesSupported;     // "grant_types_supported"
  std::vector<std::string> SubjectTypesSupported;   // "subject_types_supported"
  std::vector<std::string>
      IdTokenSigningAlgValuesSupported;      // "id_token_signing_alg_values_supported"
  std::vector<std::string> ClaimsSupported;  // "claims_supported"
  std::string EndSessionEndpoint;            // "end_session_endpoint"
};

// Limits of the fetch: 10 s for the whole exchange, reply body 1 MiB.
frame::HttpOptions DiscoveryOptions();

// GETs the document at `url` (Accept: application/json). Fails with "请求OIDC发现端点失败: <cause>"
// when no reply could be read or a 2xx JSON reply does not decode, with
// "请求OIDC发现端点失败，状态码: <status>" for a status other than 200, and with
// "OIDC发现端点响应缺少必要字段" when a required member is missing or empty (a reply that is
// not declared JSON leaves them all empty).
Result<OidcDiscoveryResp> updateOidcConfigFromUrl(std::string_view url);
Result<OidcDiscoveryResp> updateOidcConfigFromUrl(std::string_view url,
                                                  const frame::HttpOptions& options);

}  // namespace folio::oidc
