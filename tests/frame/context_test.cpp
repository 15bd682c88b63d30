#include "frame/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace folio::frame {
namespace {

void Receive(Context& c, std::vector<Context::HeaderField> headers) {
  c.Reset("GET", "/a%20b/c?x=1&y=%20", std::move(headers), "");
}

TEST(ContextTest, SplitsTargetAndDecodesThePath) {
  Context c;
  Receive(c, {});
  EXPECT_EQ(c.Path(), "/a b/c");
  EXPECT_EQ(c.RawPath(), "/a%20b/c");
  EXPECT_EQ(c.RawQuery(), "x=1&y=%20");
}

TEST(ContextTest, HeadersMatchWithoutRegardToCase) {
  Context c;
  Receive(c, {{"X-Captcha-Token", "first"}, {"x-captcha-token", "second"}});
  EXPECT_EQ(c.Header("x-CAPTCHA-token"), "first");
  EXPECT_TRUE(c.HasHeader("X-CAPTCHA-TOKEN"));
  EXPECT_FALSE(c.HasHeader("X-Other"));
  EXPECT_EQ(c.Header("X-Other"), "");
}

TEST(ContextTest, CookieIsTheFirstOfItsNameOverAllHeaders) {
  struct Case {
    const char* name;
    std::vector<Context::HeaderField> headers;
    std::optional<std::string> token;
  } cases[] = {
      {"absent", {{"Cookie", "refresh_token=r"}}, std::nullopt},
      {"no cookie header", {}, std::nullopt},
      {"first of two in one header", {{"Cookie", "token=a; token=b"}}, "a"},
      {"first over two headers",
       {{"Cookie", "x=1"}, {"cookie", "token=a"}, {"Cookie", "token=b"}},
       "a"},
      {"blanks trimmed", {{"Cookie", "x=1;   token =  abc  ;y=2"}}, "abc"},
      {"quotes and escapes kept", {{"Cookie", "token=\"a%2Fb\""}}, "\"a%2Fb\""},
      {"empty value is present", {{"Cookie", "token=; refresh_token=r"}}, ""},
      {"name is case-sensitive", {{"Cookie", "Token=a"}}, std::nullopt},
      {"value may hold =", {{"Cookie", "token=a=b"}}, "a=b"},
      {"part without = skipped", {{"Cookie", "token; token=z"}}, "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx;
    Receive(ctx, c.headers);
    EXPECT_EQ(ctx.Cookie("token"), c.token);
  }
}

TEST(ContextTest, SetCookieReplacesByNameAtItsPosition) {
  Context c;
  Receive(c, {});
  c.SetCookie("token", "token=; path=/");
  c.SetCookie("refresh_token", "refresh_token=; path=/");
  c.SetCookie("token", "token=new; max-age=300; path=/");
  ASSERT_EQ(c.SetCookies().size(), 2u);
  EXPECT_EQ(c.SetCookies()[0].first, "token");
  EXPECT_EQ(c.SetCookies()[0].second, "token=new; max-age=300; path=/");
  EXPECT_EQ(c.SetCookies()[1].second, "refresh_token=; path=/");
  EXPECT_TRUE(c.Written());
}

TEST(ContextTest, SetHeaderLeavesOneFieldOfThatName) {
  Context c;
  Receive(c, {});
  c.SetHeader("Content-Type", "text/plain");
  c.SetHeader("X-A", "1");
  c.SetHeader("content-type", "application/json");
  ASSERT_EQ(c.ResponseHeaders().size(), 2u);
  EXPECT_EQ(c.ResponseHeaders()[0].name, "Content-Type");
  EXPECT_EQ(c.ResponseHeaders()[0].value, "application/json");
}

TEST(ContextTest, ChainRunsInOrderAndCodeAfterNextRunsLast) {
  std::vector<std::string> trace;
  HandlerChain chain = {
      [&](Context& c) {
        trace.push_back("gate before");
        c.Next();
        trace.push_back("gate after");
      },
      [&](Context&) { trace.push_back("second gate, no Next"); },
      [&](Context&) { trace.push_back("handler"); },
  };
  Context c;
  Receive(c, {});
  c.Run(&chain);
  EXPECT_EQ(trace, (std::vector<std::string>{"gate before", "second gate, no Next", "handler",
                                             "gate after"}));
}

TEST(ContextTest, AbortStopsLaterElementsButNotTheCurrentOneOrWaitingGates) {
  std::vector<std::string> trace;
  HandlerChain chain = {
      [&](Context& c) {
        c.Next();
        trace.push_back("outer gate after Next");
      },
      [&](Context& c) {
        c.Abort();
        trace.push_back("aborting element goes on");
      },
      [&](Context&) { trace.push_back("handler"); },
  };
  Context c;
  Receive(c, {});
  c.Run(&chain);
  EXPECT_TRUE(c.IsAborted());
  EXPECT_EQ(trace, (std::vector<std::string>{"aborting element goes on", "outer gate after Next"}));
}

TEST(ContextTest, ResetForgetsTheEarlierRequest) {
  HandlerChain chain = {[](Context& c) {
    c.SetValue("user_id", std::uint64_t{7});
    c.SetStatus(401);
    c.SetCookie("token", "token=x");
    c.AppendBody("x");
    c.Abort();
  }};
  Context c;
  Receive(c, {});
  c.SetParams({{"id", "5"}});
  c.Run(&chain);
  EXPECT_EQ(c.Value<std::uint64_t>("user_id"), 7u);
  EXPECT_EQ(c.Value<int>("user_id"), std::nullopt);
  EXPECT_EQ(c.Param("id"), "5");

  Receive(c, {});
  EXPECT_EQ(c.Value<std::uint64_t>("user_id"), std::nullopt);
  EXPECT_EQ(c.Param("id"), "");
  EXPECT_EQ(c.Status(), 200);
  EXPECT_TRUE(c.SetCookies().empty());
  EXPECT_TRUE(c.ResponseBody().empty());
  EXPECT_FALSE(c.IsAborted());
  EXPECT_FALSE(c.Written());
}

}  // namespace
}  // namespace folio::frame
