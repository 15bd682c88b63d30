/*
 * Renders small Markdown samples with RenderMarkdown and judges the HTML that comes back. Two
 * tests search it for text that must be absent, one for text that must be present, and one
 * compares the whole string. Options are passed only where images and link attributes are at
 * stake; elsewhere the defaults apply. The tests stop at a failed render, because the result is
 * dereferenced right after.
 */
#include "content/markdown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace folio::content {
namespace {

// Markup that must never reach a reader as live HTML, in the shapes that get past naive filters.
TEST(MarkdownTest, NothingExecutableSurvives) {
  struct Case {
    const char* name;
    const char* markdown;
  };
  const Case cases[] = {
      {"script block", "<script>alert(1)</script>"},
      {"script inline", "text <script>alert(1)</script> text"},
      {"img onerror", "<img src=x onerror=alert(1)>"},
      {"svg onload", "<svg onload=alert(1)>"},
      {"iframe", "<iframe src=\"https://evil.example\"></iframe>"},
      {"javascript link", "[click](javascript:alert(1))"},
      {"javascript upper case", "[click](JaVaScRiPt:alert(1))"},
      {"javascript with entity", "[click](&#106;avascript:alert(1))"},
      {"javascript with tab", "[click](java\tscript:alert(1))"},
      {"javascript autolink", "<javascript:alert(1)>"},
      {"javascript reference", "[click][r]\n\n[r]: javascript:alert(1)"},
      {"vbscript link", "[click](vbscript:msgbox(1))"},
      {"data link", "[click](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)"},
      {"data image", "![x](data:image/png;base64,iVBORw0KGgo=)"},
      {"data svg image", "![x](data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=)"},
      {"entity escaped tag", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"html in link text", "[<img src=x onerror=alert(1)>](https://example.org)"},
      {"quote breaking title", "[x](https://example.org \"a\\\" onmouseover=\\\"alert(1)\")"},
      {"nested emphasis and html", "**<b onclick=alert(1)>x</b>**"},
      {"html in table", "| a |\n|---|\n| <script>alert(1)</script> |"},
      {"html comment trick", "<!-- --><script>alert(1)</script>"},
      {"style tag", "<style>body{background:url(javascript:alert(1))}</style>"},
      {"link in image alt", "![<script>alert(1)</script>](https://example.org/i.png)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto html = RenderMarkdown(c.markdown);
    ASSERT_TRUE(html.ok());
    // Text that merely reads like code is harmless; tags, handlers and addresses are not.
    for (const char* bad : {"<script", "<img src=x", "onerror=", "onload=", "<iframe", "<svg",
                            "<style", "=\"javascript:", "=\"vbscript:", "=\"data:",
                            "=\"JaVaScRiPt:", "onclick=", "\" onmouseover"}) {
      // The search is byte for byte and case-sensitive, so the mixed-case scheme has an entry of
      // its own. Entries with an opening bracket or an attribute's =" let escaped text such as
      // &lt;script pass. The bare onerror=, onload= and onclick= have no such anchor: those cases
      // pass only when the raw tag is dropped, not when it is escaped into visible text.
      EXPECT_EQ(html->find(bad), std::string::npos) << bad << " in " << *html;
    }
  }
}

TEST(MarkdownTest, GithubFlavourAndSafeLinks) {
  auto html = RenderMarkdown(
      "| a |\n|---|\n| ~~b~~ |\n\n- [ ] todo\n\nsee https://example.org and "
      "[rel](/relative?q=1#f) ![i](https://example.org/i.png)");
  ASSERT_TRUE(html.ok());
  EXPECT_NE(html->find("<table>"), std::string::npos);
  EXPECT_NE(html->find("<del>b</del>"), std::string::npos);
  EXPECT_NE(html->find("type=\"checkbox\""), std::string::npos);
  // The bare address becomes a link without brackets in the source, and ends at the space before
  // "and".
  EXPECT_NE(html->find("<a href=\"https://example.org\">"), std::string::npos);
  EXPECT_NE(html->find("<a href=\"/relative?q=1#f\">"), std::string::npos);
  EXPECT_NE(html->find("<img src=\"https://example.org/i.png\" alt=\"i\" />"), std::string::npos);
}

TEST(MarkdownTest, OptionsDropImagesAndMarkLinks) {
  const MarkdownOptions comment{.allow_images = false, .link_rel = "nofollow ugc noopener"};
  auto html = RenderMarkdown(
      "![alt text](https://example.org/i.png) [a \"b\"](https://example.org/?a=1&b=\"2\" \"T\") "
      "[bad](javascript:alert(1))",
      comment);
  ASSERT_TRUE(html.ok());
  // Compared whole, so attribute order and escaping count too. The image shrinks to its alt text,
  // & in the address becomes &amp; and each quote &quot;. The javascript: link keeps its text and
  // rel but gets an empty href.
  EXPECT_EQ(*html,
            "<p>alt text <a href=\"https://example.org/?a=1&amp;b=&quot;2&quot;\" title=\"T\" "
            "rel=\"nofollow ugc noopener\">a &quot;b&quot;</a> <a href=\"\" rel=\"nofollow ugc "
            "noopener\">bad</a></p>\n");
}

TEST(MarkdownTest, InvalidUtf8IsReplaced) {
  // The space after \xfe also ends the escape: a b directly behind it would be read as one more
  // hex digit. 0xff occurs nowhere in valid UTF-8, so finding it would mean that the input byte
  // was passed through.
  auto html = RenderMarkdown(std::string("a\xff\xfe b"));
  ASSERT_TRUE(html.ok());
  EXPECT_EQ(html->find('\xff'), std::string::npos);
}

}  // namespace
}  // namespace folio::content
