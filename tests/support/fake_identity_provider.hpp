// A local OpenID Connect provider for tests, on a FakeHttpServer:
//   GET  /.well-known/openid-configuration  the discovery document; its endpoints point here
//   GET  /authorize   redirects (302) to the registered redirect address with a fresh code and
//                     the request's state, for the user set with SetUser
//   POST /token       client_secret_post code exchange; every code is redeemed at most once
//   GET  /userinfo    the claims of the user whose access token is presented as "Bearer …"
// Errors are answered as providers do: 400 {"error":"invalid_grant"} and the like for the token
// endpoint, 401 with WWW-Authenticate for the user-info endpoint. Each endpoint's answer can be
// replaced by a fixed FakeReply (bad status, wrong content type, broken JSON, a stall).
// Every request is recorded: Requests(), RequestsTo("/token").
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_http_server.hpp"

namespace folio::testing {

class FakeIdentityProvider {
 public:
  static constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";

  FakeIdentityProvider();

  FakeHttpServer& Server() { return server_; }
  std::string Issuer() const { return server_.BaseUrl(); }
  std::string DiscoveryUrl() const { return server_.BaseUrl() + std::string(kDiscoveryPath); }
  std::string AuthorizationEndpoint() const { return server_.BaseUrl() + "/authorize"; }
  std::string TokenEndpoint() const { return server_.BaseUrl() + "/token"; }
  std::string UserInfoEndpoint() const { return server_.BaseUrl() + "/userinfo"; }
  std::string JwksUri() const { return server_.BaseUrl() + "/jwks"; }

  // The one client this provider knows; defaults "fake-client", "fake-secret" and
  // "http://localhost:5173/user/oidc/loginfake".
  void SetClient(std::string client_id, std::string client_secret, std::string redirect_uri);
  // The user signed in at /authorize; defaults sub "fake-sub", name "fake-user", email
  // "fake-user@example.com", picture "https://example.com/fake.png".
  void SetUser(boost::json::object claims);
  // A code that /token exchanges once for an access token of a user with these claims.
  std::string IssueCode(boost::json::object claims);

  // The discovery document as served by default.
  boost::json::object DiscoveryDocument() const;

  // Fixed answers replacing an endpoint's behaviour; nullopt restores it.
  void SetDiscoveryReply(std::optional<FakeReply> reply);
  void SetTokenReply(std::optional<FakeReply> reply);
  void SetUserInfoReply(std::optional<FakeReply> reply);

  std::vector<RecordedRequest> Requests() const { return server_.Requests(); }
  std::vector<RecordedRequest> RequestsTo(std::string_view path) const {
    return server_.RequestsTo(path);
  }

 private:
  FakeReply Discovery();
  FakeReply Authorize(const RecordedRequest& r);
  FakeReply Token(const RecordedRequest& r);
  FakeReply UserInfo(const RecordedRequest& r);

  mutable std::mutex mu_;
  std::string client_id_ = "fake-client";
  std::string client_secret_ = "fake-secret";
  std::string redirect_uri_ = "http://localhost:5173/user/oidc/loginfake";
  boost::json::object user_;
  std::map<std::string, boost::json::object> codes_;   // unredeemed code → claims
  std::map<std::string, boost::json::object> tokens_;  // access token → claims
  std::optional<FakeReply> discovery_reply_, token_reply_, userinfo_reply_;
  int counter_ = 0;
  FakeHttpServer server_;  // last: its threads stop before the state above goes away
};

}  // namespace folio::testing
