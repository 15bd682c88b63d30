// The redirect address registered at each identity provider: the front-end's page that receives
// the authorization code. It goes into every authorization link and again into the token request,
// which the provider checks character for character.
#pragma once

#include <string>
#include <string_view>

namespace folio::oidc {

// BASE_URL when it is unset or empty: the front-end's local development server.
inline constexpr char kDefaultBaseUrl[] = "http://localhost:5173";

// `base_url` less one trailing "/", then "/user/oidc/login", then `name` with no "/" before it:
// ("https://blog.example/", "corp") gives "https://blog.example/user/oidc/logincorp".
std::string RedirectUri(std::string_view base_url, std::string_view name);

// The same with BASE_URL read now.
std::string RedirectUriFor(std::string_view name);

}  // namespace folio::oidc
