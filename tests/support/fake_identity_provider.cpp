#include "support/fake_identity_provider.hpp"

#include <boost/json/serialize.hpp>

namespace folio::testing {
namespace {

FakeReply Json(int status, const boost::json::object& body) {
  return JsonReply(status, boost::json::serialize(body));
}

FakeReply OAuthError(int status, std::string_view error) {
  return Json(status, {{"error", error}});
}

}  // namespace

FakeIdentityProvider::FakeIdentityProvider() {
  user_ = {{"sub", "fake-sub"},
           {"name", "fake-user"},
           {"email", "fake-user@example.com"},
           {"picture", "https://example.com/fake.png"}};
  server_.Handle("GET", std::string(kDiscoveryPath),
                 [this](const RecordedRequest&) { return Discovery(); });
  server_.Handle("GET", "/authorize", [this](const RecordedRequest& r) { return Authorize(r); });
  server_.Handle("POST", "/token", [this](const RecordedRequest& r) { return Token(r); });
  server_.Handle("GET", "/userinfo", [this](const RecordedRequest& r) { return UserInfo(r); });
  server_.Reply("GET", "/jwks", JsonReply(200, R"({"keys":[]})"));
}

void FakeIdentityProvider::SetClient(std::string client_id, std::string client_secret,
                                     std::string redirect_uri) {
  std::lock_guard lock(mu_);
  client_id_ = std::move(client_id);
  client_secret_ = std::move(client_secret);
  redirect_uri_ = std::move(redirect_uri);
}

void FakeIdentityProvider::SetUser(boost::json::object claims) {
  std::lock_guard lock(mu_);
  user_ = std::move(claims);
}

std::string FakeIdentityProvider::IssueCode(boost::json::object claims) {
  std::lock_guard lock(mu_);
  std::string code = "code-" + std::to_string(++counter_);
  codes_[code] = std::move(claims);
  return code;
}

boost::json::object FakeIdentityProvider::DiscoveryDocument() const {
  return {{"issuer", Issuer()},
          {"authorization_endpoint", AuthorizationEndpoint()},
          {"token_endpoint", TokenEndpoint()},
          {"userinfo_endpoint", UserInfoEndpoint()},
          {"jwks_uri", JwksUri()},
          {"response_types_supported", boost::json::array{"code"}},
          {"subject_types_supported", boost::json::array{"public"}},
          {"id_token_signing_alg_values_supported", boost::json::array{"RS256"}},
          {"scopes_supported", boost::json::array{"openid", "email", "profile"}},
          {"grant_types_supported", boost::json::array{"authorization_code"}}};
}

void FakeIdentityProvider::SetDiscoveryReply(std::optional<FakeReply> reply) {
  std::lock_guard lock(mu_);
  discovery_reply_ = std::move(reply);
}

void FakeIdentityProvider::SetTokenReply(std::optional<FakeReply> reply) {
  std::lock_guard lock(mu_);
  token_reply_ = std::move(reply);
}

void FakeIdentityProvider::SetUserInfoReply(std::optional<FakeReply> reply) {
  std::lock_guard lock(mu_);
  userinfo_reply_ = std::move(reply);
}

FakeReply FakeIdentityProvider::Discovery() {
  std::lock_guard lock(mu_);
  if (discovery_reply_) return *discovery_reply_;
  return Json(200, DiscoveryDocument());
}

FakeReply FakeIdentityProvider::Authorize(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (r.QueryValue("response_type") != "code" || r.QueryValue("client_id") != client_id_ ||
      r.QueryValue("redirect_uri") != redirect_uri_) {
    return MakeReply(400, "text/plain", "invalid request");
  }
  std::string code = "code-" + std::to_string(++counter_);
  codes_[code] = user_;
  std::string location = redirect_uri_ +
                         (redirect_uri_.find('?') == std::string::npos ? "?" : "&") +
                         frame::EncodeForm({{"code", code}, {"state", r.QueryValue("state")}});
  FakeReply reply = MakeReply(302, "", "");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

FakeReply FakeIdentityProvider::Token(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (token_reply_) return *token_reply_;
  if (r.FormValue("grant_type") != "authorization_code") {
    return OAuthError(400, "unsupported_grant_type");
  }
  if (r.FormValue("client_id") != client_id_ || r.FormValue("client_secret") != client_secret_) {
    return OAuthError(401, "invalid_client");
  }
  auto it = codes_.find(r.FormValue("code"));
  if (it == codes_.end() || r.FormValue("redirect_uri") != redirect_uri_) {
    return OAuthError(400, "invalid_grant");
  }
  std::string token = "access-" + std::to_string(++counter_);
  tokens_[token] = std::move(it->second);
  codes_.erase(it);
  return Json(200, {{"access_token", token},
                    {"token_type", "Bearer"},
                    {"expires_in", 3600},
                    {"id_token", "header.payload.signature"}});
}

FakeReply FakeIdentityProvider::UserInfo(const RecordedRequest& r) {
  std::lock_guard lock(mu_);
  if (userinfo_reply_) return *userinfo_reply_;
  std::string authorization = r.Header("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  auto it = authorization.starts_with(kBearer) ? tokens_.find(authorization.substr(kBearer.size()))
                                               : tokens_.end();
  if (it == tokens_.end()) {
    FakeReply reply = OAuthError(401, "invalid_token");
    reply.headers.emplace_back("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    return reply;
  }
  return Json(200, it->second);
}

}  // namespace folio::testing
