/*
 * Builds the redirect address by plain concatenation, so equal inputs give the same characters in
 * the link and in the token request.
 */
#include "oidc/redirect_uri.hpp"

#include "frame/env.hpp"

namespace folio::oidc {

std::string RedirectUri(std::string_view base_url, std::string_view name) {
  if (base_url.ends_with('/')) base_url.remove_suffix(1);
  std::string uri(base_url);
  uri += "/user/oidc/login";
  uri += name;
  return uri;
}

std::string RedirectUriFor(std::string_view name) {
  return RedirectUri(frame::Env.Get("BASE_URL", kDefaultBaseUrl), name);
}

}  // namespace folio::oidc
