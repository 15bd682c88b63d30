/*
 * Turns a provider's discovery address into a filled OidcDiscoveryResp or an error. The
 * one-argument fetch adds the default limits and hands over to the other, which sends the request,
 * decodes a JSON reply through two key tables, then checks the status and the required members in
 * that order. Each failure returns at once, so a caller never receives a half-filled document.
 */
#include "oidc/oidc_discovery.hpp"

#include <boost/json/object.hpp>

#include "oidc/json_fields.hpp"

namespace folio::oidc {
namespace {

constexpr std::string_view kFetchFailed = "请求OIDC发现端点失败";

Result<void> Decode(const boost::json::object& o, OidcDiscoveryResp& d) {
  struct Text {
    std::string_view key;
    std::string* out;
  };
  struct Texts {
    std::string_view key;
    std::vector<std::string>* out;
  };
  // Each row ties a JSON key to its destination in d; a member without a row would stay empty and
  // raise no error.
  const Text texts[] = {
      {"issuer", &d.Issuer},
      {"authorization_endpoint", &d.AuthorizationEndpoint},
      {"token_endpoint", &d.TokenEndpoint},
      {"userinfo_endpoint", &d.UserInfoEndpoint},
      {"jwks_uri", &d.JwksUri},
      {"registration_endpoint", &d.RegistrationEndpoint},
      {"end_session_endpoint", &d.EndSessionEndpoint},
  };
  const Texts lists[] = {
      {"scopes_supported", &d.ScopesSupported},
      {"response_types_supported", &d.ResponseTypesSupported},
      {"grant_types_supported", &d.GrantTypesSupported},
      {"subject_types_supported", &d.SubjectTypesSupported},
      {"id_token_signing_alg_values_supported", &d.IdTokenSigningAlgValuesSupported},
      {"claims_supported", &d.ClaimsSupported},
  };
  for (const auto& t : texts) {
    if (auto r = ReadText(o, t.key, *t.out); !r) return r;
  }
  for (const auto& t : lists) {
    if (auto r = ReadTexts(o, t.key, *t.out); !r) return r;
  }
  return Ok();
}

}  // namespace

frame::HttpOptions DiscoveryOptions() {
  frame::HttpOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.total_timeout = std::chrono::seconds(10);
  options.max_body = std::size_t{1} << 20;
  return options;
}

Result<OidcDiscoveryResp> updateOidcConfigFromUrl(std::string_view url) {
  return updateOidcConfigFromUrl(url, DiscoveryOptions());
}

Result<OidcDiscoveryResp> updateOidcConfigFromUrl(std::string_view url,
                                                  const frame::HttpOptions& options) {
  auto reply = frame::HttpGet(url, {{"Accept", "application/json"}}, options);
  if (!reply) return Error::Wrap(kFetchFailed, std::move(reply).error());
  OidcDiscoveryResp doc;
  // Decoding precedes the status check: a 201 reply with malformed JSON reports the decode error,
  // while a well-formed one reports status 201.
  if (IsJsonReply(*reply)) {
    auto object = ParseObject(reply->body);
    if (!object) return Error::Wrap(kFetchFailed, std::move(object).error());
    if (auto decoded = Decode(*object, doc); !decoded) {
      return Error::Wrap(kFetchFailed, std::move(decoded).error());
    }
  }
  if (reply->status != 200) {
    return Error(std::string(kFetchFailed) + "，状态码: " + std::to_string(reply->status));
  }
  // ApplyDiscovery copies these five over the record unconditionally, so an empty one let through
  // here would blank a stored endpoint.
  if (doc.Issuer.empty() || doc.AuthorizationEndpoint.empty() || doc.TokenEndpoint.empty() ||
      doc.UserInfoEndpoint.empty() || doc.JwksUri.empty()) {
    return Error("OIDC发现端点响应缺少必要字段");
  }
  return doc;
}

}  // namespace folio::oidc
