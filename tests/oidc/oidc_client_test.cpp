/*
 * Runs the OIDC client against a fake provider and checks both what it sends and how it reads the
 * replies. The first test follows the whole login: a code is exchanged for an access token, and
 * that token then fetches the claims. The table tests give the provider one fixed reply per row. A
 * status other than 200 becomes an error made of the status and the trimmed body, while transport
 * failures start with the request method.
 */
#include "oidc/oidc_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_identity_provider.hpp"

namespace folio::oidc {
namespace {

using testing::FakeIdentityProvider;
using testing::FakeReply;
using testing::JsonReply;
using testing::MakeReply;

// Contains colons and slashes, so the request body shows whether the client encodes it: ":"
// becomes %3A and "/" becomes %2F.
constexpr std::string_view kRedirect = "http://localhost:5173/user/oidc/loginfake";

// Limits a request to one second, so that the rows with a silent peer end soon. The other options
// keep their defaults.
frame::HttpOptions Short() {
  frame::HttpOptions o = OidcUtils::DefaultOptions();
  o.total_timeout = std::chrono::seconds(1);
  return o;
}

TEST(OidcClientTest, CodeExchangeAndClaimsAgainstTheProvider) {
  FakeIdentityProvider idp;
  // The provider ties these claims to the code, which can be redeemed once; the second exchange at
  // the end of the test relies on that.
  std::string code = idp.IssueCode({{"sub", "s-1"},
                                    {"name", "alice"},
                                    {"email", "alice@example.com"},
                                    {"picture", "https://p/a.png"},
                                    {"groups", boost::json::array{"a", "b"}}});

  auto token =
      Oidc.RequestToken(idp.TokenEndpoint(), "fake-client", "fake-secret", code, kRedirect);
  ASSERT_TRUE(token.ok()) << token.error().Text();
  EXPECT_FALSE(token->AccessToken.empty());
  EXPECT_EQ(token->TokenType, "Bearer");
  EXPECT_EQ(token->ExpiresIn, 3600);
  EXPECT_EQ(token->IDToken, "header.payload.signature");

  auto sent = idp.RequestsTo("/token");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The whole body is compared, so the order of the fields counts: they are sorted by name. The
  // client credentials travel in this form, which is why no Authorization header may be present.
  EXPECT_EQ(sent[0].body,
            "client_id=fake-client&client_secret=fake-secret&code=" + code +
                "&grant_type=authorization_code&redirect_uri=http%3A%2F%2Flocalhost%3A5173%2Fuser%"
                "2Foidc%2Floginfake");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_FALSE(sent[0].HasHeader("Authorization"));

  auto claims = Oidc.RequestUserInfo(idp.UserInfoEndpoint(), token->AccessToken);
  ASSERT_TRUE(claims.ok()) << claims.error().Text();
  EXPECT_EQ(claims->Sub, "s-1");
  EXPECT_EQ(claims->Name, "alice");
  EXPECT_EQ(claims->Email, "alice@example.com");
  EXPECT_EQ(claims->Picture, "https://p/a.png");
  EXPECT_EQ(claims->Groups, (std::vector<std::string>{"a", "b"}));
  auto asked = idp.RequestsTo("/userinfo");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  // The token obtained from the exchange is sent back as a bearer token, which links the two
  // steps.
  EXPECT_EQ(asked[0].Header("Authorization"), "Bearer " + token->AccessToken);
  EXPECT_EQ(asked[0].Header("Accept"), "application/json");

  // A redeemed code is refused by the provider; its error reply becomes the error text.
  auto again =
      Oidc.RequestToken(idp.TokenEndpoint(), "fake-client", "fake-secret", code, kRedirect);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), R"(状态码: 400，响应: {"error":"invalid_grant"})");
  // So is an unknown access token.
  auto stranger = Oidc.RequestUserInfo(idp.UserInfoEndpoint(), "");
  ASSERT_FALSE(stranger.ok());
  EXPECT_EQ(stranger.error().Text(), R"(状态码: 401，响应: {"error":"invalid_token"})");
}

FakeReply Stalled() { return testing::StalledReply(); }

// Ends the body by closing the connection rather than by a declared length, so the client can
// notice an oversized body only while it reads.
FakeReply CloseDelimited(std::string body) {
  FakeReply r = JsonReply(200, std::move(body));
  r.close_delimited = true;
  return r;
}

// One provider reply and what the client should make of it. error_prefix matters only if ok is
// false; a prefix is enough because the details behind it may vary.
struct ReplyCase {
  const char* name;
  FakeReply reply;
  bool ok;
  std::string error_prefix;  // the error text starts with this
};

// The rows show the order of the checks. The status comes first: a 500 with a broken JSON body
// reports the status, not the JSON. Next comes the content type: a 200 with text/plain succeeds
// without its body being parsed, while application/jsonx counts as JSON and fails on the wrong
// type. Parsing is strict, so neither "3600" nor 3600.0 passes as an integer, yet null and unknown
// members are accepted. The huge bodies are 2 << 20 bytes, or 2 MiB, and are refused with or
// without a declared length.
TEST(OidcClientTest, TokenReplyRules) {
  ReplyCase cases[] = {
      {"error status with blanks trimmed", JsonReply(400, "  {\"error\":\"invalid_grant\"}\n"),
       false, R"(状态码: 400，响应: {"error":"invalid_grant"})"},
      {"201 is not 200", JsonReply(201, R"({"access_token":"t"})"), false,
       R"(状态码: 201，响应: {"access_token":"t"})"},
      {"500 declaring JSON is not decoded", JsonReply(500, "not json"), false,
       "状态码: 500，响应: not json"},
      {"200 not declaring JSON stays empty", MakeReply(200, "text/plain", "access_token=t"), true,
       ""},
      {"content type containing json", MakeReply(200, "application/jsonx", R"({"access_token":1})"),
       false, "invalid JSON"},
      {"malformed JSON", JsonReply(200, R"({"access_token":)"), false, "invalid JSON"},
      {"array instead of object", JsonReply(200, "[1]"), false, "invalid JSON"},
      {"text where a number belongs", JsonReply(200, R"({"expires_in":"3600"})"), false,
       "invalid JSON"},
      {"fraction where an integer belongs", JsonReply(200, R"({"expires_in":3600.0})"), false,
       "invalid JSON"},
      {"number where a text belongs", JsonReply(200, R"({"access_token":5})"), false,
       "invalid JSON"},
      {"null reply", JsonReply(200, "null"), true, ""},
      {"null members and extra keys",
       JsonReply(200, R"({"access_token":"t","id_token":null,"scope":"openid","x":{"y":[1]}})"),
       true, ""},
      {"huge declared body", JsonReply(200, std::string(2 << 20, ' ')), false, "POST "},
      {"huge undeclared body", CloseDelimited(std::string(2 << 20, ' ')), false, "POST "},
      {"peer never answers", Stalled(), false, "POST "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new provider per row, so no reply or recorded request carries over.
    FakeIdentityProvider idp;
    idp.SetTokenReply(c.reply);
    auto got = Oidc.RequestToken(idp.TokenEndpoint(), "c", "s", "code", kRedirect, Short());
    // Ends the test at the first row with the wrong outcome, since the error may be read only when
    // there is one. The trace names the row.
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().Text());
    if (!got.ok()) {
      EXPECT_TRUE(got.error().Text().starts_with(c.error_prefix)) << got.error().Text();
    }
  }
}

// The same rules apply to the claims. Groups must be an array of texts: one number in it fails the
// whole reply rather than being skipped, and a single text is not taken as a list. Claims other
// than the subject may be missing. The body "\tforbidden \r\n" is reported as "forbidden".
TEST(OidcClientTest, UserInfoReplyRules) {
  ReplyCase cases[] = {
      {"error status", MakeReply(403, "text/plain", "\tforbidden \r\n"), false,
       "状态码: 403，响应: forbidden"},
      {"groups holding a number", JsonReply(200, R"({"sub":"s","groups":["a",1]})"), false,
       "invalid JSON"},
      {"groups as a text", JsonReply(200, R"({"sub":"s","groups":"a"})"), false, "invalid JSON"},
      {"only a subject", JsonReply(200, R"({"sub":"s"})"), true, ""},
      {"peer never answers", Stalled(), false, "GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIdentityProvider idp;
    idp.SetUserInfoReply(c.reply);
    auto got = Oidc.RequestUserInfo(idp.UserInfoEndpoint(), "token", Short());
    ASSERT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().Text());
    if (!got.ok()) {
      EXPECT_TRUE(got.error().Text().starts_with(c.error_prefix)) << got.error().Text();
    }
  }
}

// A line break in the token would end the Authorization header and start a new one, here
// X-Injected. The client has to fail before anything goes out, so the provider must have seen no
// request at all.
TEST(OidcClientTest, AccessTokenWithALineBreakIsNotSent) {
  FakeIdentityProvider idp;
  auto got = Oidc.RequestUserInfo(idp.UserInfoEndpoint(), "t\r\nX-Injected: 1", Short());
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(idp.Requests().empty());
}

}  // namespace
}  // namespace folio::oidc
