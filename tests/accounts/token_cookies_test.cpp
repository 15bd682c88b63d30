/*
 * Checks the Set-Cookie fields that the token helpers put on a frame::Context, and how a token is
 * read back from the request's Cookie headers. The writing tests call a helper and compare the
 * complete field text, attributes and their order included. TOKEN_DURATION is process-wide state
 * that decides max-age, so the fixture removes it around each test, and the expected 300 seconds
 * is what an unset variable gives.
 */
#include "accounts/token_cookies.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace folio::accounts {
namespace {

// Keeps the field text and drops the name it is filed under, in the context's own order, which the
// pair tests rely on.
std::vector<std::string> CookieFields(const frame::Context& c) {
  std::vector<std::string> fields;
  for (const auto& [name, field] : c.SetCookies()) fields.push_back(field);
  return fields;
}

class TokenCookiesTest : public ::testing::Test {
 protected:
  // Cleared before as well as after, so that neither the caller's environment nor an earlier test
  // can change the expected default.
  void SetUp() override { ::unsetenv("TOKEN_DURATION"); }
  void TearDown() override { ::unsetenv("TOKEN_DURATION"); }
};

// Zero and negative lifetimes leave max-age out altogether, which makes a session cookie; they do
// not write max-age=0, which would tell the browser to drop it. Text that is no number gives the
// same 300 as an unset variable.
TEST_F(TokenCookiesTest, TokenLifetimeIsTokenDurationInSeconds) {
  struct Case {
    const char* name;
    std::optional<std::string> duration;
    std::string want;
  } cases[] = {
      {"default", std::nullopt, "token=abc; max-age=300; path=/; HttpOnly; secure; SameSite=Lax"},
      {"set", "60", "token=abc; max-age=60; path=/; HttpOnly; secure; SameSite=Lax"},
      {"one", "1", "token=abc; max-age=1; path=/; HttpOnly; secure; SameSite=Lax"},
      {"zero is a session cookie", "0", "token=abc; path=/; HttpOnly; secure; SameSite=Lax"},
      {"negative is a session cookie", "-5", "token=abc; path=/; HttpOnly; secure; SameSite=Lax"},
      {"unparsable falls back", "abc",
       "token=abc; max-age=300; path=/; HttpOnly; secure; SameSite=Lax"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.duration) {
      ::setenv("TOKEN_DURATION", tc.duration->c_str(), 1);
    } else {
      ::unsetenv("TOKEN_DURATION");
    }
    // A new context for each row, so that exactly one field is expected.
    frame::Context c;
    SetTokenCookie(c, "abc");
    EXPECT_EQ(CookieFields(c), std::vector<std::string>{tc.want});
  }
}

// Query escaping turns a space into "+" and other reserved bytes into percent escapes, while "-",
// "_", "." and "~" stay. The semicolon matters most, since a raw one would end the cookie value.
// The lifetime of 0 keeps max-age out.
TEST_F(TokenCookiesTest, ValuesAreQueryEscaped) {
  EXPECT_EQ(FormatTokenCookie("token", "a b/c;d=e-_.~Z9", 0),
            "token=a+b%2Fc%3Bd%3De-_.~Z9; path=/; HttpOnly; secure; SameSite=Lax");
}

TEST_F(TokenCookiesTest, PairSetsTokenThenRefreshToken) {
  frame::Context c;
  SetTokenAndRefreshTokenCookie(c, "access", "refresh");
  // Only the access token gets a max-age; the refresh token is a session cookie. The order of the
  // two fields is checked as well.
  EXPECT_EQ(
      CookieFields(c),
      (std::vector<std::string>{"token=access; max-age=300; path=/; HttpOnly; secure; SameSite=Lax",
                                "refresh_token=refresh; path=/; HttpOnly; secure; SameSite=Lax"}));
  EXPECT_FALSE(ClearsTokenCookie(c));
}

// Clearing replaces the fields set earlier: two remain, not four, so the response never carries
// both an old and an empty value for one name.
TEST_F(TokenCookiesTest, ClearWritesEmptySessionCookiesOverEarlierOnes) {
  frame::Context c;
  SetTokenAndRefreshTokenCookie(c, "access", "refresh");
  ClearTokenAndRefreshTokenCookie(c);
  EXPECT_EQ(CookieFields(c),
            (std::vector<std::string>{"token=; path=/; HttpOnly; secure; SameSite=Lax",
                                      "refresh_token=; path=/; HttpOnly; secure; SameSite=Lax"}));
  EXPECT_TRUE(ClearsTokenCookie(c));
}

// The first match wins, within a header and across headers, and the name must match whole, so
// "xtoken" and "refresh_token" are passed over. Percent escapes are returned as they came, so
// reading does not undo the escaping done on writing. An absent cookie and an empty one both give
// an empty string.
TEST_F(TokenCookiesTest, RequestCookieValue) {
  struct Case {
    const char* name;
    std::vector<std::string> cookie_headers;
    std::string want;
  } cases[] = {
      {"absent", {}, ""},
      {"plain", {"token=abc"}, "abc"},
      {"first of one header wins", {"token=first; token=second"}, "first"},
      {"first header wins", {"other=1", "token=first", "token=second"}, "first"},
      {"other names ignored", {"xtoken=no; refresh_token=no; token=yes"}, "yes"},
      {"surrounding spaces dropped", {"token=  abc  ; a=b"}, "abc"},
      {"one pair of quotes dropped", {"token=\"abc\""}, "abc"},
      {"only one pair of quotes dropped", {"token=\"\"abc\"\""}, "\"abc\""},
      {"a lone quote stays", {"token=\"abc"}, "\"abc"},
      {"percent escapes stay", {"token=a%2Eb"}, "a%2Eb"},
      {"empty value", {"token="}, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<frame::Context::HeaderField> headers;
    // Each string becomes a Cookie header of its own, which is how the rows with several headers
    // differ from one header holding several pairs.
    for (const auto& h : tc.cookie_headers) headers.push_back({"Cookie", h});
    frame::Context c;
    c.Reset("GET", "/", std::move(headers), "");
    EXPECT_EQ(RequestTokenCookie(c, kTokenCookie), tc.want);
  }
}

}  // namespace
}  // namespace folio::accounts
