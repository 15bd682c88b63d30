/*
 * Translates the sign-in exchange between HTTP and plain structs. On the way in, the binders
 * gather the route parameter, query and binding cookie into requests; on the way out,
 * FormatBindingCookie and the ToJson overloads produce the cookie text and the bodies.
 */
#include "oidc/oidc_dto.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string_view>

#include "accounts/token_cookies.hpp"
#include "frame/form_encoding.hpp"

namespace folio::oidc {
namespace {

std::string FirstQueryValue(const frame::FormFields& query, std::string_view key) {
  for (const auto& [k, v] : query) {
    // The first match wins: code=a&code=b yields a. An absent key looks the same to the caller as
    // an empty value.
    if (k == key) return v;
  }
  return {};
}

std::string BindingCookie(const frame::Context& c) {
  return accounts::RequestTokenCookie(c, kOidcBindingCookie);
}

}  // namespace

Result<OidcLoginReq> BindOidcLoginReq(const frame::Context& c) {
  const frame::FormFields query = frame::DecodeForm(c.RawQuery());
  return OidcLoginReq{std::string(c.Param("name")), FirstQueryValue(query, "code"),
                      FirstQueryValue(query, "state"), BindingCookie(c),
                      accounts::AuditSourceOf(c)};
}

Result<ListOidcConfigReq> BindListOidcConfigReq(const frame::Context& c) {
  return ListOidcConfigReq{BindingCookie(c)};
}

// The binding goes in unescaped, so it must hold no semicolon. Lax lets a top-level GET from
// another site carry the cookie, which Strict would withhold.
std::string FormatBindingCookie(std::string_view binding) {
  return std::string(kOidcBindingCookie) + "=" + std::string(binding) +
         "; max-age=300; path=/api/v1/user/oidc; HttpOnly; Secure; SameSite=Lax";
}

boost::json::value ToJson(const ListOidcConfigResp& resp) {
  boost::json::value list = nullptr;
  if (!resp.OidcConfigs.empty()) {
    boost::json::array items;
    for (const OidcConfigDto& dto : resp.OidcConfigs) items.push_back(ToJson(dto));
    list = std::move(items);
  }
  return boost::json::object{{"oidc_configs", std::move(list)}};
}

boost::json::value ToJson(const OidcLoginResp& resp) {
  return boost::json::object{{"token", resp.Token}, {"user", accounts::ToJson(resp.User)}};
}

}  // namespace folio::oidc
