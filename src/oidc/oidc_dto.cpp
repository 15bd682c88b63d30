#include "oidc/oidc_dto.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <string_view>

#include "frame/form_encoding.hpp"

namespace folio::oidc {
namespace {

std::string FirstQueryValue(const frame::FormFields& query, std::string_view key) {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace

Result<OidcLoginReq> BindOidcLoginReq(const frame::Context& c) {
  const frame::FormFields query = frame::DecodeForm(c.RawQuery());
  return OidcLoginReq{std::string(c.Param("name")), FirstQueryValue(query, "code"),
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

}  // namespace folio::oidc
