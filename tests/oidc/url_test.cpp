/*
 * Checks how parameters are merged into the query of a base address. The existing query is
 * decoded, given parameters replace those of the same key, and everything is written back sorted
 * by key. A base that is not a valid reference comes back as it was.
 */
#include "oidc/url.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace folio::oidc {
namespace {

const std::map<std::string, std::string> kLinkParams = {
    {"response_type", "code"},
    {"scope", "openid email profile"},
    {"client_id", "my client"},
    {"redirect_uri", "http://localhost:5173/user/oidc/logincorp"},
    {"state", "0123456789abcdefABCDEF0123456789"},
};
// This is the encoded form of the parameters above, in the order of their keys. The rows below put
// it after the base and before any fragment.
constexpr std::string_view kLinkQuery =
    "client_id=my+client&redirect_uri=http%3A%2F%2Flocalhost%3A5173%2Fuser%2Foidc%2Flogincorp"
    "&response_type=code&scope=openid+email+profile&state=0123456789abcdefABCDEF0123456789";

TEST(UrlTest, AuthorizationLinkCarriesTheParametersInKeyOrder) {
  // A parameter of the endpoint's own survives unless the link sets the same key: prompt=login is
  // sorted in between client_id and redirect_uri, while both old state values give way to the new
  // one. The path is not normalised, so "/a/b/../c" stays.
  struct Case {
    const char* name;
    std::string base;
    std::string want;
  } cases[] = {
      {"plain endpoint", "https://idp.example/auth",
       "https://idp.example/auth?" + std::string(kLinkQuery)},
      {"empty endpoint", "", "?" + std::string(kLinkQuery)},
      {"empty query", "https://idp.example/auth?",
       "https://idp.example/auth?" + std::string(kLinkQuery)},
      {"own parameter kept in key order", "https://idp.example/auth?prompt=login",
       "https://idp.example/auth?client_id=my+client&prompt=login&redirect_uri="
       "http%3A%2F%2Flocalhost%3A5173%2Fuser%2Foidc%2Flogincorp&response_type=code&scope=openid+"
       "email+profile&state=0123456789abcdefABCDEF0123456789"},
      {"own scope and state replaced", "https://idp.example/auth?scope=x&state=old&state=older",
       "https://idp.example/auth?" + std::string(kLinkQuery)},
      {"fragment kept", "https://idp.example/auth#frag",
       "https://idp.example/auth?" + std::string(kLinkQuery) + "#frag"},
      {"empty query before a fragment", "/p?#f", "/p?" + std::string(kLinkQuery) + "#f"},
      {"port, user and path kept", "https://u@idp.example:8443/a/b/../c",
       "https://u@idp.example:8443/a/b/../c?" + std::string(kLinkQuery)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Url.BuildUrl(c.base, kLinkParams), c.want);
  }
}

TEST(UrlTest, ExistingQueryIsDecodedAndReencoded) {
  // In "q=a+b%2B%7e" the plus decodes to a blank and is written as a plus again, %2B stays
  // escaped, and %7e becomes a bare tilde. Keys sort by their decoded bytes, which puts "Z" before
  // "a" and the non-ASCII key last. A bare question mark is kept, but a query whose pairs are all
  // dropped loses it.
  struct Case {
    const char* name;
    std::string base;
    std::map<std::string, std::string> params;
    std::string want;
  } cases[] = {
      {"values of a key keep their order", "/a?b=2&a=1&b=1", {}, "/a?a=1&b=2&b=1"},
      {"equals inside a value", "/a?a=b=c", {}, "/a?a=b%3Dc"},
      {"plus and escapes", "/a?q=a+b%2B%7e", {}, "/a?q=a+b%2B~"},
      {"undecodable pair dropped", "/a?a=%zz&b=1", {{"k", "v"}}, "/a?b=1&k=v"},
      {"key without value", "/a?flag", {}, "/a?flag="},
      {"blank inside the query", "/a?q=a b", {}, "/a?q=a+b"},
      {"empty key", "/a?=v", {}, "/a?=v"},
      {"byte order of keys", "/a?Z=1&%C3%A4=2", {{"a", "3"}}, "/a?Z=1&a=3&%C3%A4=2"},
      {"set replaces every value", "/a?k=1&k=2", {{"k", "3"}}, "/a?k=3"},
      {"value encoding", "/a", {{"v", "a b&c=d/é~"}}, "/a?v=a+b%26c%3Dd%2F%C3%A9~"},
      {"nothing to write, no query", "https://x/a", {}, "https://x/a"},
      {"nothing to write, bare question mark", "https://x/a?", {}, "https://x/a?"},
      {"everything dropped", "https://x/a?%zz", {}, "https://x/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Url.BuildUrl(c.base, c.params), c.want);
  }
}

TEST(UrlTest, TextThatIsNotAReferenceIsReturnedUnchanged) {
  const char* cases[] = {
      "https://idp.example/a b",      "http://[::1/auth",          "https://idp.example/%zz",
      "https://idp.example/\xc3\xa4", "https://idp.example:port/", "ht tp://x/",
      "https://idp.example/a\nb",
  };
  for (const char* base : cases) {
    SCOPED_TRACE(base);
    // The parameters are left out altogether here, so the caller gets a link without a state and
    // not an error.
    EXPECT_EQ(Url.BuildUrl(base, kLinkParams), base);
  }
}

}  // namespace
}  // namespace folio::oidc
