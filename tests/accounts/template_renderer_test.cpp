/*
 * Renders templates through RenderTemplate and checks either the HTML that comes back or the
 * error. The first two tests name only a file and values and get the verification mail; the
 * TemplateTreeTest cases pass a small in-memory tree as well, so that one short template can
 * isolate one parsing context or one failure. Each result holds either text or an error, so the
 * tests assert which one it is before they read it. Together they pin two rules: a value is
 * escaped as text wherever it lands, and a field is accepted only where HTML text is expected.
 */
#include "accounts/template_renderer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace folio::accounts {
namespace {

// Supplies the five fields that show up in the rendered mail; only the address varies between
// callers. The explicit types matter: four values are text and Expire is a 64-bit integer, which
// the mail prints in decimal as 10.
TemplateData VerificationData(std::string email) {
  return {{"Title", std::string("Folio")},
          {"Email", std::move(email)},
          {"Details", std::string("感谢注册。")},
          {"VerifyCode", std::string("0a1b2c")},
          {"Expire", std::int64_t{10}}};
}

TEST(TemplateRendererTest, RendersTheVerificationMail) {
  Result<std::string> html =
      RenderTemplate("email/verification-code.tmpl", VerificationData("user@example.com"));
  // Fatal, because the checks below read through html and need it to hold a value.
  ASSERT_TRUE(html) << html.error().Text();
  for (std::string_view want : {
           "<html lang=\"zh-CN\">",
           "<meta charset=\"UTF-8\">",
           "<title>Folio</title>",
           "<div class=\"container\">",
           "<div class=\"header\">",
           "<h1>欢迎使用 Folio</h1>",
           "<div class=\"content\">",
           "<p>尊敬的用户 user@example.com，您好！</p>",
           "<p>感谢注册。 以下是您的验证码：</p>",
           "<div class=\"code\">0a1b2c</div>",
           "<p>请在 <strong>10</strong> 分钟内使用此验证码完成验证。</p>",
           "<div class=\"footer\">",
           "<p>如果您未请求此邮件，请忽略。</p>",
           "color: #007BFF;",
       }) {
    EXPECT_NE(html->find(want), std::string::npos) << want;
  }
  // No opening braces may survive, which shows that each field was replaced. This works only
  // because none of the sample values contains braces itself.
  EXPECT_EQ(html->find("{{"), std::string::npos);
  // The doctype has to be the very first output, so a plain search, which would accept it further
  // down, is not enough.
  EXPECT_TRUE(html->starts_with("<!DOCTYPE html>\n"));
}

TEST(TemplateRendererTest, ValuesCannotAddMarkup) {
  // Each row pairs a raw value with its escaped form. An ampersand is escaped even when it already
  // begins an entity, so "&lt;" becomes "&amp;lt;" and the reader sees the same four characters
  // that were put in. The NUL row gives its length, 3, since a plain C string would end after "a";
  // the NUL comes out as U+FFFD. Its expected literal is split before "b" because a hex escape
  // would otherwise take that letter as another digit.
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  } cases[] = {
      {"angle brackets", "<b>x</b>", "&lt;b&gt;x&lt;/b&gt;"},
      {"ampersand", "a&b", "a&amp;b"},
      {"quotes", "\"'", "&#34;&#39;"},
      {"script", "<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"entity stays text", "&lt;", "&amp;lt;"},
      {"template syntax is text", "{{.Title}}", "{{.Title}}"},
      {"NUL", std::string("a\0b", 3),
       "a\xEF\xBF\xBD"
       "b"},
      {"plain UTF-8", "张三@例子.中国", "张三@例子.中国"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemplateData data = VerificationData(c.value);
    // The same value goes into the title as well as the address, so one render covers the title
    // element and an ordinary paragraph.
    data["Title"] = c.value;
    Result<std::string> html = RenderTemplate("email/verification-code.tmpl", data);
    ASSERT_TRUE(html) << html.error().Text();
    EXPECT_NE(html->find("<title>" + c.written + "</title>"), std::string::npos);
    // The text on both sides of the value is part of the search, so extra output before or after
    // the escaped form would fail too.
    EXPECT_NE(html->find("尊敬的用户 " + c.written + "，"), std::string::npos);
  }
}

// A tree of small templates to reach each failure and each context.
class TemplateTreeTest : public ::testing::Test {
 protected:
  // Paths start with "assets/", while the tests ask for "t/number.tmpl" and the like; the renderer
  // puts the root in front, as the expected error "open assets/t/none.tmpl" shows. The first four
  // files render, and the others each provoke an error. In css.tmpl the field is followed by a
  // third closing brace: the first two end the action and the last is plain text, so the value "<"
  // gives "&lt;}".
  static constexpr AssetEntry kEntries[] = {
      {"assets", AssetKind::kFolder, {}},
      {"assets/t", AssetKind::kFolder, {}},
      {"assets/t/number.tmpl", AssetKind::kFile, "n={{.N}} m={{.M}}"},
      {"assets/t/css.tmpl", AssetKind::kFile, "<style>p { margin: 0 }</style><p>{{.A}}}</p>"},
      {"assets/t/rcdata.tmpl", AssetKind::kFile,
       "<TITLE>{{.A}}</TITLE><textarea>{{.A}}</textarea>"},
      {"assets/t/after-tags.tmpl", AssetKind::kFile,
       "<a href=\"x>y\">{{.A}}</a><!-- c -->{{.A}}<script>x</script>{{.A}}"},
      {"assets/t/missing.tmpl", AssetKind::kFile, "line one\n{{.A}} {{.Nope}}"},
      {"assets/t/if.tmpl", AssetKind::kFile, "{{if .A}}x{{end}}"},
      {"assets/t/spaces.tmpl", AssetKind::kFile, "{{ .A }}"},
      {"assets/t/unclosed.tmpl", AssetKind::kFile, "{{.A"},
      {"assets/t/digit.tmpl", AssetKind::kFile, "{{.1A}}"},
      {"assets/t/empty.tmpl", AssetKind::kFile, "{{}}"},
      {"assets/t/comment.tmpl", AssetKind::kFile, "{{/* c */}}"},
      {"assets/t/attribute.tmpl", AssetKind::kFile, "<a href=\"{{.A}}\">x</a>"},
      {"assets/t/unquoted.tmpl", AssetKind::kFile, "<a title={{.A}}>x</a>"},
      {"assets/t/tag-name.tmpl", AssetKind::kFile, "<{{.A}}>"},
      {"assets/t/end-tag-name.tmpl", AssetKind::kFile, "</{{.A}}>"},
      {"assets/t/script.tmpl", AssetKind::kFile, "<script>var a = '{{.A}}';</script>"},
      {"assets/t/style.tmpl", AssetKind::kFile, "<style>p { color: {{.A}} }</style>"},
      {"assets/t/html-comment.tmpl", AssetKind::kFile, "<!-- {{.A}} -->"},
  };
  const AssetTree tree_{kEntries};
};

// The inputs sit close to what the parser refuses. Single braces in a style sheet are not actions.
// The quoted ">" in after-tags.tmpl does not end the tag, so the field behind it still counts as
// text, as do the fields after a closed comment and a closed script. The value "</title>" is
// escaped and so cannot end the element around it, whether the tag is written in capitals or not.
TEST_F(TemplateTreeTest, RendersNumbersAndLeavesOtherBracesAlone) {
  struct Case {
    const char* name;
    std::string_view file;
    TemplateData data;
    std::string want;
  } cases[] = {
      {"numbers in decimal",
       "t/number.tmpl",
       {{"N", std::int64_t{10}}, {"M", std::int64_t{-42}}},
       "n=10 m=-42"},
      {"style sheet braces",
       "t/css.tmpl",
       {{"A", std::string("<")}},
       "<style>p { margin: 0 }</style><p>&lt;}</p>"},
      {"RCDATA elements",
       "t/rcdata.tmpl",
       {{"A", std::string("</title>")}},
       "<TITLE>&lt;/title&gt;</TITLE><textarea>&lt;/title&gt;</textarea>"},
      {"text after a tag, a comment and a script",
       "t/after-tags.tmpl",
       {{"A", std::string("&")}},
       "<a href=\"x>y\">&amp;</a><!-- c -->&amp;<script>x</script>&amp;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = RenderTemplate(tree_, c.file, c.data);
    ASSERT_TRUE(out) << out.error().Text();
    // The whole output is compared, so literal template text must pass through unchanged.
    EXPECT_EQ(*out, c.want);
  }
}

TEST_F(TemplateTreeTest, EachFailureHasItsTextAndKeepsItsCause) {
  struct Case {
    const char* name;
    std::string_view file;
    std::string prefix;
    std::string cause;
  } cases[] = {
      {"missing file", "t/none.tmpl", "读取模板文件失败",
       "open assets/t/none.tmpl: file does not exist"},
      {"folder", "t", "读取模板文件失败", "read assets/t: is a folder"},
      {"missing field", "t/missing.tmpl", "渲染模板失败",
       "template: t/missing.tmpl:2: no value for field \"Nope\""},
      {"if action", "t/if.tmpl", "解析模板失败",
       "template: t/if.tmpl:1: unsupported action \"{{if .A}}\"; only {{.Field}} is understood"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = RenderTemplate(tree_, c.file, {{"A", std::string("a")}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.prefix + ": " + c.cause);
    // Fatal, since the next line dereferences the cause.
    ASSERT_TRUE(out.error().Cause().has_value());
    EXPECT_EQ(out.error().Cause()->Text(), c.cause);
  }
}

// A does have a value in each of these cases, so the refusal comes from parsing and not from a
// lookup. The first five templates have malformed or unsupported actions; the others have a
// well-formed {{.A}} in a place where escaping as text would not fit, such as an attribute, a tag
// name or a script.
TEST_F(TemplateTreeTest, RefusesAnythingButFieldsInText) {
  struct Case {
    const char* name;
    std::string_view file;
  } cases[] = {
      {"spaces inside", "t/spaces.tmpl"},
      {"unclosed", "t/unclosed.tmpl"},
      {"name starts with a digit", "t/digit.tmpl"},
      {"empty action", "t/empty.tmpl"},
      {"template comment", "t/comment.tmpl"},
      {"quoted attribute", "t/attribute.tmpl"},
      {"unquoted attribute", "t/unquoted.tmpl"},
      {"tag name", "t/tag-name.tmpl"},
      {"end tag name", "t/end-tag-name.tmpl"},
      {"script", "t/script.tmpl"},
      {"style sheet", "t/style.tmpl"},
      {"HTML comment", "t/html-comment.tmpl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> out = RenderTemplate(tree_, c.file, {{"A", std::string("a")}});
    ASSERT_FALSE(out);
    // Only the parsing prefix is compared, so the wording after it may differ from case to case.
    EXPECT_TRUE(out.error().Text().starts_with("解析模板失败: template: ")) << out.error().Text();
  }
}

}  // namespace
}  // namespace folio::accounts
