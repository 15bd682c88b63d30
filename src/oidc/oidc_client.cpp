/*
 * Sends the two OpenID Connect requests, code for tokens and access token for user info, and turns
 * the replies into records. The shorter overloads fill in defaults and lead to the longest one.
 * Each request hands its HTTP result and a decoder to Finish, which deals with transport errors,
 * decoding and status in that order. The object stores nothing between the calls, so the caller
 * passes the access token from the first to the second.
 */
#include "oidc/oidc_client.hpp"

#include <boost/json/object.hpp>

#include "oidc/json_fields.hpp"

namespace folio::oidc {
namespace {

// The result is a view into `s`, empty when `s` holds only whitespace. For " ok\n", `first` is 1
// and `last` is 2, which gives a length of 2.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  std::size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// The reply body is kept in the message because providers explain a refusal there; trimming stops
// a final newline from ending up in the error text.
Error StatusError(const frame::HttpResponse& reply) {
  return Error("状态码: " + std::to_string(reply.status) +
               "，响应: " + std::string(TrimSpace(reply.body)));
}

// The first member of a wrong type ends decoding, and no partial record is returned. Missing
// members are not errors here: their fields keep the defaults, so callers must check for the
// tokens they need.
Result<TokenResponse> DecodeToken(const boost::json::object& o) {
  TokenResponse t;
  if (auto r = ReadText(o, "access_token", t.AccessToken); !r) return std::move(r).error();
  if (auto r = ReadText(o, "token_type", t.TokenType); !r) return std::move(r).error();
  if (auto r = ReadInt(o, "expires_in", t.ExpiresIn); !r) return std::move(r).error();
  if (auto r = ReadText(o, "id_token", t.IDToken); !r) return std::move(r).error();
  if (auto r = ReadText(o, "refresh_token", t.RefreshToken); !r) return std::move(r).error();
  return t;
}

// Accepts both the boolean and the text "true", since some providers send the claim as a string.
// Any other text or type reads as false, while nullopt means that the provider did not say. Unlike
// the Read helpers, this one cannot fail the reply.
std::optional<bool> ReadEmailVerified(const boost::json::object& o) {
  const boost::json::value* v = o.if_contains("email_verified");
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_bool()) return v->get_bool();
  return v->is_string() && v->get_string() == "true";
}

Result<UserInfo> DecodeUserInfo(const boost::json::object& o) {
  UserInfo u;
  if (auto r = ReadText(o, "sub", u.Sub); !r) return std::move(r).error();
  if (auto r = ReadText(o, "name", u.Name); !r) return std::move(r).error();
  if (auto r = ReadText(o, "email", u.Email); !r) return std::move(r).error();
  if (auto r = ReadText(o, "picture", u.Picture); !r) return std::move(r).error();
  // Even a member used only for display, such as this one, fails the whole reply if it has the
  // wrong type.
  if (auto r = ReadText(o, "preferred_username", u.PreferredUsername); !r) {
    return std::move(r).error();
  }
  if (auto r = ReadTexts(o, "groups", u.Groups); !r) return std::move(r).error();
  u.EmailVerified = ReadEmailVerified(o);
  return u;
}

// The exchange's common rule: decode a 2xx JSON reply, then accept exactly status 200.
template <typename T, typename Decode>
Result<T> Finish(Result<frame::HttpResponse> reply, Decode decode) {
  if (!reply) return std::move(reply).error();
  // This default value is what a 200 reply without a JSON content type returns, since decoding is
  // skipped for it.
  T value{};
  if (IsJsonReply(*reply)) {
    auto object = ParseObject(reply->body);
    if (!object) return std::move(object).error();
    auto decoded = decode(*object);
    if (!decoded) return std::move(decoded).error();
    value = std::move(*decoded);
  }
  // The status is checked after decoding, so a 201 reply with malformed JSON reports the JSON
  // error, and one with good JSON reports the status. A 400 reply is not decoded at all, and its
  // body goes into the error as text.
  if (reply->status != 200) return StatusError(*reply);
  return value;
}

}  // namespace

frame::HttpOptions OidcUtils::DefaultOptions() {
  frame::HttpOptions options;
  options.connect_timeout = std::chrono::seconds(30);
  options.total_timeout = std::chrono::seconds(60);
  // 1 << 20 bytes is 1 MiB.
  options.max_body = std::size_t{1} << 20;
  return options;
}

Result<TokenResponse> OidcUtils::RequestToken(std::string_view token_endpoint,
                                              std::string_view client_id,
                                              std::string_view client_secret, std::string_view code,
                                              std::string_view redirect_uri) const {
  return RequestToken(token_endpoint, client_id, client_secret, code, redirect_uri,
                      DefaultOptions());
}

Result<TokenResponse> OidcUtils::RequestToken(std::string_view token_endpoint,
                                              std::string_view client_id,
                                              std::string_view client_secret, std::string_view code,
                                              std::string_view redirect_uri,
                                              const frame::HttpOptions& options) const {
  return RequestToken(token_endpoint, client_id, client_secret, code, redirect_uri, "", options);
}

Result<TokenResponse> OidcUtils::RequestToken(std::string_view token_endpoint,
                                              std::string_view client_id,
                                              std::string_view client_secret, std::string_view code,
                                              std::string_view redirect_uri,
                                              std::string_view code_verifier,
                                              const frame::HttpOptions& options) const {
  // Keys in ascending order; the secret travels in the body (client_secret_post).
  frame::FormFields form = {
      {"client_id", std::string(client_id)},
      {"client_secret", std::string(client_secret)},
      {"code", std::string(code)},
  };
  // The PKCE verifier is sent only when there is one, so that a provider does not receive an empty
  // field. It is added at this point to keep the keys in order, between "code" and "grant_type".
  if (!code_verifier.empty()) form.emplace_back("code_verifier", std::string(code_verifier));
  form.emplace_back("grant_type", "authorization_code");
  // OAuth requires this to be the same URI that was used in the authorization request; otherwise
  // the provider refuses the code.
  form.emplace_back("redirect_uri", std::string(redirect_uri));
  return Finish<TokenResponse>(
      frame::HttpPostForm(token_endpoint, form, {{"Accept", "application/json"}}, options),
      DecodeToken);
}

Result<UserInfo> OidcUtils::RequestUserInfo(std::string_view user_info_endpoint,
                                            std::string_view access_token) const {
  return RequestUserInfo(user_info_endpoint, access_token, DefaultOptions());
}

Result<UserInfo> OidcUtils::RequestUserInfo(std::string_view user_info_endpoint,
                                            std::string_view access_token,
                                            const frame::HttpOptions& options) const {
  // The access token travels in a header, which keeps it out of the URL. Accept asks for JSON
  // because Finish does not decode other content types.
  frame::HttpHeaders headers = {
      {"Authorization", "Bearer " + std::string(access_token)},
      {"Accept", "application/json"},
  };
  return Finish<UserInfo>(frame::HttpGet(user_info_endpoint, headers, options), DecodeUserInfo);
}

}  // namespace folio::oidc
