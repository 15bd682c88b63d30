// The two exchanges with an identity provider during a sign-in: the code for an access token
// (client_secret_post) and the access token for the user's claims.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http_client.hpp"
#include "frame/result.hpp"

namespace folio::oidc {

struct TokenResponse {
  std::string AccessToken;     // "access_token"
  std::string TokenType;       // "token_type"
  std::int64_t ExpiresIn = 0;  // "expires_in"
  std::string IDToken;         // "id_token"
  std::string RefreshToken;    // "refresh_token"
};

struct UserInfo {
  std::string Sub;                  // "sub"
  std::string Name;                 // "name"
  std::string Email;                // "email"
  std::string Picture;              // "picture"
  std::string PreferredUsername;    // "preferred_username"
  std::vector<std::string> Groups;  // "groups"
  // "email_verified": whether the provider vouches for Email; nullopt when the reply is silent.
  // The text "true" or "false" counts like the boolean; any other value reads as false.
  std::optional<bool> EmailVerified;
};

class OidcUtils {
 public:
  // Limits of each exchange: connection (TCP and TLS) 30 s, the whole exchange 60 s, reply body
  // 1 MiB.
  static frame::HttpOptions DefaultOptions();

  // POSTs the authorization-code grant to `token_endpoint` and returns the decoded reply. Fails
  // with the client's error when no reply could be read or a 2xx JSON reply does not decode,
  // and with "状态码: <status>，响应: <trimmed body>" for any status other than 200.
  Result<TokenResponse> RequestToken(std::string_view token_endpoint, std::string_view client_id,
                                     std::string_view client_secret, std::string_view code,
                                     std::string_view redirect_uri) const;
  Result<TokenResponse> RequestToken(std::string_view token_endpoint, std::string_view client_id,
                                     std::string_view client_secret, std::string_view code,
                                     std::string_view redirect_uri,
                                     const frame::HttpOptions& options) const;
  // As above, with "code_verifier" (PKCE, RFC 7636) in the form when it is not empty.
  Result<TokenResponse> RequestToken(std::string_view token_endpoint, std::string_view client_id,
                                     std::string_view client_secret, std::string_view code,
                                     std::string_view redirect_uri, std::string_view code_verifier,
                                     const frame::HttpOptions& options) const;

  // GETs `user_info_endpoint` with "Authorization: Bearer <access_token>"; fails as
  // RequestToken does.
  Result<UserInfo> RequestUserInfo(std::string_view user_info_endpoint,
                                   std::string_view access_token) const;
  Result<UserInfo> RequestUserInfo(std::string_view user_info_endpoint,
                                   std::string_view access_token,
                                   const frame::HttpOptions& options) const;
};

inline constexpr OidcUtils Oidc{};

}  // namespace folio::oidc
