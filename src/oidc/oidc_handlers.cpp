/*
 * Joins the sign-in routes to the account service. A handler calls the service and passes the
 * result through AsJson to Answer, so successes and errors leave by the same path. UserType holds
 * only a pointer to the service, which must outlive it.
 */
#include "oidc/oidc_handlers.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string_view>

#include "accounts/token_cookies.hpp"
#include "frame/envelope.hpp"
#include "frame/form_encoding.hpp"

namespace folio::oidc {
namespace {

std::string FirstQueryValue(const frame::FormFields& query, std::string_view key) {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return {};
}

// Resp selects the ToJson overload, and an error is passed on before the value is read.
template <typename Resp>
Result<boost::json::value> AsJson(const Result<Resp>& resp) {
  if (!resp) return resp.error();
  return ToJson(*resp);
}

}  // namespace

OidcLoginReq BindOidcLoginReq(const frame::Context& c) {
  const frame::FormFields query = frame::DecodeForm(c.RawQuery());
  // The order follows OidcLoginReq's members; all three are strings, so swapping code and state
  // would still compile.
  return {std::string(c.Param("name")), FirstQueryValue(query, "code"),
          FirstQueryValue(query, "state")};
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

void UserType::OidcList(frame::Context& c) const {
  frame::resps::Answer(c, AsJson(service_->ListOidcConfigs()));
}

void UserType::OidcLogin(frame::Context& c) const {
  auto resp = service_->OidcLogin(BindOidcLoginReq(c));
  // Cookies are response headers, so they are set before Answer writes the reply.
  if (resp) accounts::SetTokenAndRefreshTokenCookie(c, resp->Token, resp->RefreshToken);
  frame::resps::Answer(c, AsJson(resp));
}

}  // namespace folio::oidc
