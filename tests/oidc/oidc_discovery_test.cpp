/*
 * Runs the discovery fetch against a local fake provider and checks the config or the error it
 * returns. Document() builds a complete discovery document, and the table's cases drop or override
 * members of it to break one rule at a time. Errors take two forms: fixed texts compared whole,
 * and wrapped ones made of a fixed prefix followed by the text of their cause. Each case starts
 * its own provider, so replies and recorded requests do not carry over.
 */
#include "oidc/oidc_discovery.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <string>

#include "support/fake_identity_provider.hpp"

namespace folio::oidc {
namespace {

using testing::FakeIdentityProvider;
using testing::FakeReply;
using testing::JsonReply;
using testing::MakeReply;

// One text covers a required member that is absent, empty or null, and also a reply whose content
// type is not JSON.
constexpr std::string_view kMissing = "OIDC发现端点响应缺少必要字段";

// Members are dropped first and extras written afterwards, so an extra can replace a default:
// {{"issuer", 7}} turns the issuer string into a number, while dropping "jwks_uri" leaves the
// other four members.
std::string Document(std::initializer_list<std::string_view> drop = {},
                     boost::json::object extra = {}) {
  boost::json::object doc = {{"issuer", "https://idp"},
                             {"authorization_endpoint", "https://idp/auth"},
                             {"token_endpoint", "https://idp/token"},
                             {"userinfo_endpoint", "https://idp/userinfo"},
                             {"jwks_uri", "https://idp/jwks"}};
  for (auto key : drop) doc.erase(key);
  for (auto& member : extra) doc[member.key()] = member.value();
  return boost::json::serialize(doc);
}

TEST(OidcDiscoveryTest, ReadsTheProvidersDocument) {
  FakeIdentityProvider idp;
  auto got = updateOidcConfigFromUrl(idp.DiscoveryUrl());
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->Issuer, idp.Issuer());
  EXPECT_EQ(got->AuthorizationEndpoint, idp.AuthorizationEndpoint());
  EXPECT_EQ(got->TokenEndpoint, idp.TokenEndpoint());
  EXPECT_EQ(got->UserInfoEndpoint, idp.UserInfoEndpoint());
  EXPECT_EQ(got->JwksUri, idp.JwksUri());
  EXPECT_EQ(got->ScopesSupported, (std::vector<std::string>{"openid", "email", "profile"}));
  auto sent = idp.Requests();
  // A single request: the endpoints are taken from the document and not contacted.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "GET");
  EXPECT_EQ(sent[0].path, FakeIdentityProvider::kDiscoveryPath);
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
}

TEST(OidcDiscoveryTest, ReplyRules) {
  // The table separates a missing value from a wrong type: a null issuer counts as missing, but
  // the number 7 is a decoding error, and so is a wrongly typed optional member. Any status other
  // than 200 in the table fails whatever the body holds, as the 201 with a complete document
  // shows.
  struct Case {
    const char* name;
    FakeReply reply;
    std::string want_error;  // exact text; empty for success
    bool prefix_only = false;
  } cases[] = {
      {"extra keys, no optional ones", JsonReply(200, Document({}, {{"x", 1}, {"y", {}}})), ""},
      {"optional members present",
       JsonReply(200, Document({}, {{"claims_supported", boost::json::array{"sub"}},
                                    {"end_session_endpoint", "https://idp/logout"}})),
       ""},
      {"jwks_uri missing", JsonReply(200, Document({"jwks_uri"})), std::string(kMissing)},
      {"issuer empty", JsonReply(200, Document({}, {{"issuer", ""}})), std::string(kMissing)},
      {"issuer null", JsonReply(200, Document({}, {{"issuer", nullptr}})), std::string(kMissing)},
      {"not declared JSON", MakeReply(200, "text/plain", Document()), std::string(kMissing)},
      {"201 with a complete document", JsonReply(201, Document()),
       "请求OIDC发现端点失败，状态码: 201"},
      {"404", MakeReply(404, "text/html", "<h1>no</h1>"), "请求OIDC发现端点失败，状态码: 404"},
      {"malformed JSON", JsonReply(200, "{\"issuer\":"), "请求OIDC发现端点失败: invalid JSON",
       true},
      {"array", JsonReply(200, "[]"), "请求OIDC发现端点失败: invalid JSON", true},
      {"wrong type of a required member", JsonReply(200, Document({}, {{"issuer", 7}})),
       "请求OIDC发现端点失败: invalid JSON", true},
      {"wrong type of an optional member",
       JsonReply(200, Document({}, {{"scopes_supported", "openid"}})),
       "请求OIDC发现端点失败: invalid JSON", true},
      {"peer never answers", testing::StalledReply(), "请求OIDC发现端点失败: GET ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdentityProvider idp;
    idp.SetDiscoveryReply(c.reply);
    frame::HttpOptions options = DiscoveryOptions();
    // Only the overall limit is shortened, so the case whose peer never answers ends after about a
    // second; the other options stay as used by default for discovery.
    options.total_timeout = std::chrono::seconds(1);
    auto got = updateOidcConfigFromUrl(idp.DiscoveryUrl(), options);
    // An empty expected error marks a success case, which must skip the failure checks below.
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().Text();
      continue;
    }
    ASSERT_FALSE(got.ok());
    if (c.prefix_only) {
      EXPECT_TRUE(got.error().Text().starts_with(c.want_error)) << got.error().Text();
      // The cause stays inspectable behind the prefix.
      ASSERT_TRUE(got.error().Cause().has_value());
      // The full text must be exactly the prefix plus the cause's text, so nothing is lost or
      // repeated in wrapping.
      EXPECT_EQ("请求OIDC发现端点失败: " + got.error().Cause()->Text(), got.error().Text());
    } else {
      EXPECT_EQ(got.error().Text(), c.want_error);
    }
  }
}

TEST(OidcDiscoveryTest, UnreachableProviderIsAWrappedError) {
  std::string url;
  {
    FakeIdentityProvider gone;
    // The address is copied out before the provider is destroyed at the end of this block, leaving
    // nothing to answer on that port.
    url = gone.DiscoveryUrl();
  }
  auto got = updateOidcConfigFromUrl(url);
  ASSERT_FALSE(got.ok());
  // The cause names the method and the address, so the message alone tells which provider could
  // not be reached.
  EXPECT_TRUE(got.error().Text().starts_with("请求OIDC发现端点失败: GET " + url + ": "))
      << got.error().Text();
}

}  // namespace
}  // namespace folio::oidc
