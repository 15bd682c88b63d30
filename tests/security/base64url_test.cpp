#include "security/base64url.hpp"

#include <gtest/gtest.h>

namespace folio::security {
namespace {

// RFC 4648, section 10, without padding, plus bytes that use both URL-safe characters.
TEST(Base64UrlTest, EncodesAndDecodesKnownVectors) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg"},
      {"fooba", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "-_-_"},
      {std::string("\0\0", 2), "AAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64UrlEncode(c.bytes), c.text);
    auto decoded = Base64UrlDecode(c.text);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64UrlTest, RefusesAnythingButTheCanonicalForm) {
  const char* cases[] = {
      "Zg==",          // padding
      "Zm8=",    "Z",  // one character left over
      "Zh",            // unused bits set
      "Zm9",           // unused bits set
      "Zm9v Yg", " Zg", "Zg\n", "+/+/", "Zm9v.",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(Base64UrlDecode(c).ok());
  }
  EXPECT_FALSE(Base64UrlDecode(std::string_view("Zm\0v", 4)).ok());
}

}  // namespace
}  // namespace folio::security
