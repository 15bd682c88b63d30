/*
 * Table-driven checks that case-insensitive comparison and lower-casing fold the ASCII letters
 * alone, leaving punctuation, digits and non-ASCII bytes as they are.
 */
#include "frame/ascii.hpp"

#include <gtest/gtest.h>

namespace folio::frame {
namespace {

TEST(AsciiTest, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"same", "Content-Length", "Content-Length", true},
      {"case differs", "CONTENT-length", "content-LENGTH", true},
      {"prefix", "Content", "Content-Length", false},
      {"empty", "", "", true},
      {"non-ASCII bytes kept", "\xC3\x89", "\xC3\xA9", false},
      {"punctuation not folded", "[", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.equal);
  }
  // The bytes 0xC3 0x89 must come through unchanged, although in UTF-8 they encode a capital
  // letter.
  EXPECT_EQ(AsciiLower("VARCHAR(255) \xC3\x89"), "varchar(255) \xC3\x89");
}

}  // namespace
}  // namespace folio::frame
