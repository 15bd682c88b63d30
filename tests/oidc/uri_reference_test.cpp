/*
 * Runs one predicate over a table of texts to fix which of them count as URI references, absolute
 * or relative, with the border cases of scheme, host, port and escapes.
 */
#include "oidc/uri_reference.hpp"

#include <gtest/gtest.h>

#include <string>

namespace folio::oidc {
namespace {

TEST(UriReferenceTest, FollowsTheGrammar) {
  // Relative forms count too, so the empty text passes. In "1a:b" the part before the colon cannot
  // be a scheme, as it starts with a digit, nor a first path segment, which may hold no colon;
  // "./a:b" avoids that. A port may be empty but not contain letters.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"https://idp.example/auth", true},
      {"https://user:pw@idp.example:8443/a/b;c?x=1&y=%2F#frag/?", true},
      {"http://[::1]:8080/", true},
      {"http://[2001:db8::7]", true},
      {"http://[v7.abc:def]/", true},
      {"", true},
      {"?q", true},
      {"#f", true},
      {"/p?#f", true},
      {"H:?", true},
      {"a:b", true},
      {"mailto:x@y", true},
      {"file:///etc/x", true},
      {"./a:b", true},
      {"//host", true},
      // Not an IPv4 address as a whole, so a registered name (Boost.URL 1.81 refuses these).
      {"//4.4.8.4Sthti:", true},
      {"http://1.2.3.4x/", true},
      {"https://x:/", true},
      {"https://idp.example:port/", false},
      {"https://idp.example:80x/", false},
      {"http://[::1/", false},
      {"http://[::1]x/", false},
      {"http://[fe80::1%25eth0]/", false},
      {"http://[1.2.3.4]/", false},
      {"http://a@b@c/", false},
      {"1a:b", false},
      {":x", false},
      {"a b", false},
      {"https://x/%zz", false},
      {"https://x/%4", false},
      {"https://x/a#b#c", false},
      {"https://x/\xc3\xa4", false},
      {"https://x/{}", false},
      {"t:`", false},
      {"https:\xff", false},
      {"https://x/a\\b", false},
      {"https://x/\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsUriReference(c.text), c.ok);
  }
}

}  // namespace
}  // namespace folio::oidc
