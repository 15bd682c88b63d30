#include "frame/form_encoding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace folio::frame {
namespace {

TEST(FormEncodingTest, EscapeKeepsOnlyUnreservedBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"unreserved stay", "AZaz09-_.~", "AZaz09-_.~"},
      {"space is plus", "openid email profile", "openid+email+profile"},
      {"plus is escaped", "a+b", "a%2Bb"},
      {"separators", "a=b&c;d", "a%3Db%26c%3Bd"},
      {"address", "http://x/y?z#f", "http%3A%2F%2Fx%2Fy%3Fz%23f"},
      {"upper-case hex", "\n\x7f\xff", "%0A%7F%FF"},
      {"utf-8 bytes", "\xe4\xb8\xad", "%E4%B8%AD"},
      {"nul byte", std::string("a\0b", 3), "a%00b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormEscape(c.in), c.want);
    EXPECT_EQ(FormUnescape(c.want), c.in);
  }
}

TEST(FormEncodingTest, UnescapeRejectsBrokenEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"lower-case hex", "%2b%2F", "+/"},
      {"lone percent", "%", std::nullopt},
      {"one digit at the end", "a%4", std::nullopt},
      {"not hex", "%zz", std::nullopt},
      {"plus", "a+b", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormUnescape(c.in), c.want);
  }
}

TEST(FormEncodingTest, DecodeSplitsPairsAndDropsBrokenOnes) {
  struct Case {
    const char* name;
    std::string in;
    FormFields want;
  } cases[] = {
      {"pairs in order", "b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
      {"empty pieces skipped", "&&a=1&", {{"a", "1"}}},
      {"key without value", "flag&x=", {{"flag", ""}, {"x", ""}}},
      {"value keeps later equals", "a=b=c", {{"a", "b=c"}}},
      {"broken escape drops the pair", "a=%zz&b=%41", {{"b", "A"}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeForm(c.in), c.want);
  }
  EXPECT_EQ(EncodeForm({{"response", "a b"}, {"secret", "&"}}), "response=a+b&secret=%26");
}

}  // namespace
}  // namespace folio::frame
