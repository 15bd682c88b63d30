#include "frame/context.hpp"

#include <gtest/gtest.h>

#include <span>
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

// One context serves every request of a connection and keeps its fields' storage: each request
// and answer shows exactly its own fields, never one left from an earlier, larger one.
TEST(ContextTest, FieldsOfAnEarlierRequestAndAnswerDoNotRemain) {
  using Fields = std::vector<Context::HeaderField>;
  auto numbered = [](const char* prefix, int n) {
    Fields list;
    for (int i = 0; i < n; ++i) list.push_back({prefix + std::to_string(i), std::to_string(i)});
    return list;
  };
  Fields large = numbered("X-L", 5);
  large[2].value.assign(100000, 'v');
  const struct Case {
    const char* name;
    Fields request;
    Fields answer;
  } cases[] = {
      {"many", numbered("X-A", 50), numbered("X-A", 50)},
      {"fewer, a large value", large, large},
      {"a name kept further down", {{"X-L3", "r"}}, {{"x-l4", "a"}, {"X-L3", "b"}}},
      {"none", {}, {}},
      {"some again", numbered("X-B", 3), numbered("X-B", 2)},
  };
  auto same = [](std::span<const Context::HeaderField> got, const Fields& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].name, want[i].name);
      EXPECT_EQ(got[i].value, want[i].value);
    }
  };
  Context c;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    c.Reset("GET", "/", k.request, "");
    for (const auto& h : k.answer) c.SetHeader(h.name, h.value);
    same(c.Headers(), k.request);
    same(c.ResponseHeaders(), k.answer);
    for (const auto& h : k.request) EXPECT_EQ(c.Header(h.name), h.value);
    EXPECT_EQ(c.HasHeader("X-A49"), &k == &cases[0]);
    // A chain moved to the pool starts over with no answer, its request kept.
    c.PrepareRerun();
    same(c.Headers(), k.request);
    same(c.ResponseHeaders(), {});
  }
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
