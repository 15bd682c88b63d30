/*
 * Feeds XmlText markup, control characters, malformed UTF-8 and several scripts, compares each
 * result with the expected text, then has xmllint parse a document that carries the result as
 * attribute value and as element content.
 */
#include "content/xml_text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "xml_tools.hpp"

namespace folio::content {
namespace {

TEST(XmlTextTest, EscapesMarkupAndDropsWhatXmlForbids) {
  struct Case {
    const char* name;
    // A std::string can hold a NUL byte: the control row passes its length, 8, and loses six bytes
    // while 0x7f stays.
    std::string in;
    // Literals are split before "b" because a \x escape would otherwise take that letter as
    // another hex digit.
    std::string want;
  } cases[] = {
      {"plain", "hello", "hello"},
      {"markup", "<a href=\"x\">'&'</a>",
       "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;"},
      {"CDATA end", "]]>", "]]&gt;"},
      {"entity stays text", "&amp;", "&amp;amp;"},
      {"allowed controls", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"forbidden controls", std::string("a\x00\x01\x08\x0b\x0c\x1f\x7f", 8) + "b",
       "a\x7f"
       "b"},
      {"noncharacters",
       "a\xef\xbf\xbe\xef\xbf\xbf"
       "b",
       "ab"},
      {"replacement character stays", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"stray bytes",
       "a\xff\xc3"
       "b\x80",
       "ab"},
      {"surrogate encoded",
       "a\xed\xa0\x80"
       "b",
       "ab"},
      {"overlong",
       "a\xc0\xbc"
       "b",
       "ab"},
      {"other scripts", "中文 ελληνικά 🎉", "中文 ελληνικά 🎉"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XmlText(c.in), c.want);
    // Whatever went in, the result sits in an element and an attribute of a well-formed document.
    const std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<a b=\"" + XmlText(c.in) +
                            "\">" + XmlText(c.in) + "</a>\n";
    EXPECT_EQ(content_test::XmllintErrors(doc), "");
  }
}

}  // namespace
}  // namespace folio::content
