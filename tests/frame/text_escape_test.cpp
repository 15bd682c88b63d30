/*
 * Checks three text helpers on small inputs: the length of a leading UTF-8 sequence, JSON strings
 * and HTML escaping.
 */
#include "frame/text_escape.hpp"

#include <gtest/gtest.h>

namespace folio::frame {
namespace {

// Only the first sequence is measured, so "a" followed by two more bytes gives 1. Both empty and
// malformed input give 0, so a caller that advances by the result must handle 0 itself or it would
// stay in place.
TEST(TextEscapeTest, Utf8SequenceLengthAcceptsOnlyWellFormedSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t want;
  } cases[] = {
      {"empty", "", 0},
      {"ASCII", "a\xC3\xA9", 1},
      {"two bytes", "\xC3\xA9", 2},
      {"three bytes", "\xE4\xB8\xAD", 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4},
      {"highest code point", "\xF4\x8F\xBF\xBF", 4},
      {"lone continuation", "\x80", 0},
      {"overlong two bytes", "\xC0\xAF", 0},
      {"overlong three bytes", "\xE0\x80\xAF", 0},
      {"overlong four bytes", "\xF0\x80\x80\xAF", 0},
      {"surrogate", "\xED\xA0\x80", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"cut short", "\xE4\xB8", 0},
      {"bad continuation", "\xE4\x41\xAD", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8SequenceLength(c.in), c.want);
  }
}

TEST(TextEscapeTest, AppendJsonStringAppends) {
  std::string out = "[";
  AppendJsonString(out, "a<b");
  AppendJsonString(out, "");
  EXPECT_EQ(out, R"(["a\u003cb""")");
}

// The ampersand of an entity is not escaped again. The NUL row needs an explicit length, as a
// plain literal would end at the NUL.
TEST(TextEscapeTest, EscapeHtmlLeavesNoMarkup) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "abc 中文", "abc 中文"},
      {"markup", "<a href=\"x\" title='y'>&</a>",
       "&lt;a href=&#34;x&#34; title=&#39;y&#39;&gt;&amp;&lt;/a&gt;"},
      {"NUL", std::string("a\0b", 3), "a\uFFFDb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeHtml(c.in), c.want);
  }
}

}  // namespace
}  // namespace folio::frame
