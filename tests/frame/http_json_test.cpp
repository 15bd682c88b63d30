/*
 * Checks how a Content-Type is classed as JSON or XML and which texts parse as JSON. Two tables
 * drive it, one feeding DeclaresJson and DeclaresXml, the other ParseJson. A parse failure comes
 * back as an error value to inspect, so no case expects an exception.
 */
#include "frame/http_json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace folio::frame {
namespace {

// Parameters after the semicolon and letter case play no part: "Application/JSON" counts, while
// "text/plain; note=json" does not. A +json or +xml suffix is enough under application, but a bare
// "json" or an image type is not.
TEST(HttpJsonTest, MediaTypes) {
  struct Case {
    const char* content_type;
    bool json;
    bool xml;
  } cases[] = {
      {"application/json", true, false},
      {"application/json; charset=utf-8", true, false},
      {"Application/JSON", true, false},
      {"application/problem+json", true, false},
      {"text/json", true, false},
      {"text/plain", false, false},
      {"text/plain; note=json", false, false},
      {"json", false, false},
      {"image/json", false, false},
      {"application/xml", false, true},
      {"text/xml; charset=utf-8", false, true},
      {"application/atom+xml", false, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    EXPECT_EQ(DeclaresJson(c.content_type), c.json);
    EXPECT_EQ(DeclaresXml(c.content_type), c.xml);
  }
}

// Nesting is accepted up to 32 levels and refused at 33. The row with 100000 open brackets must
// also end in an ordinary error, not in exhausted stack.
TEST(HttpJsonTest, ParseReportsErrorsAsValues) {
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  } cases[] = {
      {"object", R"({"a":[1,true,null]})", true},
      {"bare string", R"("x")", true},
      {"trailing garbage", R"({} x)", false},
      {"truncated", R"({"a":)", false},
      {"empty", "", false},
      {"invalid utf-8", "\"\xff\"", false},
      {"32 deep", std::string(32, '[') + std::string(32, ']'), true},
      {"33 deep", std::string(33, '[') + std::string(33, ']'), false},
      {"very deep", std::string(100000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParseJson(c.text);
    EXPECT_EQ(parsed.ok(), c.ok);
    if (!parsed.ok()) {
      EXPECT_TRUE(parsed.error().Text().starts_with("invalid JSON: "));
    }
  }
}

}  // namespace
}  // namespace folio::frame
