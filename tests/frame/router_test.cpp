/*
 * Drives the router in process, without a server. The fixture registers routes whose handlers
 * append to one trace, and Send resets a single Context, dispatches it and leaves status, headers
 * and body in it for the test to read. Tables then compare trace and answer for matched and
 * unmatched requests. The remaining tests look up route traits, run a handler chain by hand
 * through its offload and rerun, and decode percent escapes.
 */
#include "frame/router.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace folio::frame {
namespace {

// A handler that records which route ran and with what parameters.
Handler Mark(std::vector<std::string>& trace, std::string name) {
  // The trace is held by reference and must outlive the handler; the name is copied because the
  // parameter is gone once Mark returns.
  return [&trace, name](Context& c) {
    std::string entry = name;
    for (const char* p : {"id", "name"}) {
      // A parameter the route does not have reads as empty and is left out: /label/list records
      // "list", while /label/l/42 records "get id=42".
      if (c.Param(p).empty()) continue;
      entry.append(" ").append(p).append("=").append(c.Param(p));
    }
    trace.push_back(entry);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RouteGroup api = router_.Group("/api/v1");
    // gated and open share the prefix /api/v1/label, but only gated carries the middleware. The
    // trace thus shows whether middleware belongs to the group or to the path.
    RouteGroup gated = api.Group("/label", {[this](Context& c) {
                                   trace_.push_back("gate");
                                   // Runs the rest of the chain from inside the gate. The chain in
                                   // OffloadTest moves on without this call, so the exact traces
                                   // also show that no handler runs twice.
                                   c.Next();
                                 }});
    RouteGroup open = api.Group("/label");
    open.GET("/l/:id", Mark(trace_, "get"));
    open.GET("/list", Mark(trace_, "list"));
    gated.POST("/l", Mark(trace_, "create"));
    gated.PUT("/l/:id", Mark(trace_, "update"));
    api.Group("/user").GET("/oidc/login/:name", Mark(trace_, "oidc"));
    api.Group("/user").POST("/login", Mark(trace_, "login"));
    // Both patterns fit /x/lit/static: this one with id=lit, the next with name=static. The
    // parameter route is registered first, so the literal segment cannot win by registration
    // order.
    api.GET("/x/:id/static", Mark(trace_, "param first"));
    api.GET("/x/lit/:name", Mark(trace_, "literal first"));
  }

  // One Context serves all requests of a test, so Reset has to clear the previous answer. The
  // returned reference is to ctx_ itself and shows new contents after the next Send.
  Context& Send(const std::string& method, const std::string& target) {
    trace_.clear();
    ctx_.Reset(method, target, {}, "");
    router_.Dispatch(ctx_);
    return ctx_;
  }

  // Returns nullopt for a missing header, which keeps it apart from one with an empty value.
  std::optional<std::string> LocationHeader() const {
    for (const auto& h : ctx_.ResponseHeaders()) {
      if (h.name == "Location") return h.value;
    }
    return std::nullopt;
  }

  Router router_;
  Context ctx_;
  std::vector<std::string> trace_;
};

TEST_F(RouterTest, MatchesMethodAndPath) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::string> trace;
  } cases[] = {
      {"literal", "GET", "/api/v1/label/list", {"list"}},
      {"parameter", "GET", "/api/v1/label/l/42", {"get id=42"}},
      {"decoded parameter", "GET", "/api/v1/user/oidc/login/my%20idp", {"oidc name=my idp"}},
      {"query ignored", "GET", "/api/v1/label/list?x=1", {"list"}},
      {"gate of its group only", "POST", "/api/v1/label/l", {"gate", "create"}},
      {"gated parameter route", "PUT", "/api/v1/label/l/7", {"gate", "update id=7"}},
      {"literal segment beats parameter",
       "GET",
       "/api/v1/x/lit/static",
       {"literal first name=static"}},
      {"parameter where no literal fits", "GET", "/api/v1/x/9/static", {"param first id=9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context& ctx = Send(c.method, c.target);
    EXPECT_EQ(trace_, c.trace);
    // No handler sets a status, so a matched route answers 200 by default.
    EXPECT_EQ(ctx.Status(), 200);
  }
}

// No row may reach a handler, hence the empty trace. A redirect is expected only if the path
// without its trailing slash has a route for the same method: GET /user/login/ stays 404 because
// only POST is registered there. GET is answered with 301, POST and PUT with 307, which makes the
// client repeat the method and body. An escaped %2F at the end counts as a slash, so the path is
// decoded before it is matched.
TEST_F(RouterTest, AnswersUnmatchedRequests) {
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    int status;
    std::optional<std::string> location;
  } cases[] = {
      {"unknown path", "GET", "/api/v1/nothing", 404, std::nullopt},
      {"wrong method", "DELETE", "/api/v1/label/list", 404, std::nullopt},
      {"parameter must not be empty", "GET", "/api/v1/label/l/", 404, std::nullopt},
      {"parameter is one segment", "GET", "/api/v1/label/l/1/2", 404, std::nullopt},
      {"case-sensitive", "GET", "/api/v1/Label/list", 404, std::nullopt},
      {"method is case-sensitive", "get", "/api/v1/label/list", 404, std::nullopt},
      {"no cleaning of double slashes", "GET", "/api/v1//label/list", 404, std::nullopt},
      {"GET trailing slash removed", "GET", "/api/v1/label/list/", 301, "/api/v1/label/list"},
      {"query kept", "GET", "/api/v1/label/list/?a=1&b", 301, "/api/v1/label/list?a=1&b"},
      {"POST trailing slash removed", "POST", "/api/v1/user/login/", 307, "/api/v1/user/login"},
      {"parameter route redirect", "PUT", "/api/v1/label/l/7/", 307, "/api/v1/label/l/7"},
      {"slash only for the same method", "GET", "/api/v1/user/login/", 404, std::nullopt},
      {"escaped trailing slash", "GET", "/api/v1/label/list%2F", 301, "/api/v1/label/list"},
      {"root", "GET", "/", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Context& ctx = Send(c.method, c.target);
    EXPECT_TRUE(trace_.empty());
    EXPECT_EQ(ctx.Status(), c.status);
    EXPECT_EQ(LocationHeader(), c.location);
    if (c.status == 404) {
      EXPECT_EQ(ctx.ResponseBody(), "404 page not found");
      // An ASSERT, because the next line reads element 0 and must not run on an empty list.
      ASSERT_EQ(ctx.ResponseHeaders().size(), 1u);
      EXPECT_EQ(ctx.ResponseHeaders()[0].value, "text/plain");
    }
  }
}

// The link is escaped for HTML but not decoded: & becomes &amp;amp; in the page source and the raw
// quote becomes &#34;, while %3C stays as it was sent. The redirect of a POST has an empty body.
TEST_F(RouterTest, GetRedirectCarriesAnEscapedLink) {
  Context& ctx = Send("GET", "/api/v1/label/list/?q=%3Cb%3E&x=\"");
  EXPECT_EQ(ctx.Status(), 301);
  EXPECT_EQ(ctx.ResponseBody(),
            "<a href=\"/api/v1/label/list?q=%3Cb%3E&amp;x=&#34;\">Moved Permanently</a>.\n\n");
  Send("POST", "/api/v1/user/login/");
  EXPECT_EQ(ctx_.ResponseBody(), "");
}

TEST(RouteTraitsTest, GroupsPassTheirTraitsToRoutesAndSubgroups) {
  Router router;
  RouteGroup api = router.Group("/api");
  api.GET("/pool", [](Context&) {});
  RouteGroup loop = api.OnLoop();
  loop.GET("/loop", [](Context&) {});
  // The limit is set before the subgroup is made, so /small takes over on_loop from loop as well
  // as the limit of 1024.
  RouteGroup small = loop.WithBodyLimit(1024).Group("/small");
  small.POST("/p/:id", [](Context&) {});
  // Traits do not leak back into the group they were derived from.
  api.POST("/after", [](Context&) {});

  // A max_body of 0 is what a route without its own limit reports. Requests that match no route,
  // by path or by method, report on_loop as true, unlike the default for registered routes.
  struct Case {
    const char* method;
    const char* path;
    bool on_loop;
    std::int64_t max_body;
  } cases[] = {
      {"GET", "/api/pool", false, 0},         {"GET", "/api/loop", true, 0},
      {"POST", "/api/small/p/7", true, 1024}, {"POST", "/api/after", false, 0},
      {"GET", "/api/missing", true, 0},       {"DELETE", "/api/pool", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RouteTraits traits = router.Traits(c.method, c.path);
    EXPECT_EQ(traits.on_loop, c.on_loop);
    EXPECT_EQ(traits.max_body, c.max_body);
  }
}

// Offload returns true while the chain is not on the pool; the handler then returns and the chain
// goes no further, so "handler" is missing from the first trace. After PrepareRerun and
// SetOnPool(true) the same chain starts again at its first handler, and Offload returns false.
TEST(OffloadTest, StopsTheChainOnALoopAndRerunsItWholeOnThePool) {
  std::vector<std::string> trace;
  HandlerChain chain = {[&](Context& c) {
                          trace.push_back("gate");
                          c.SetValue("gate", 1);
                        },
                        [&](Context& c) {
                          if (c.Offload()) {
                            trace.push_back("offload");
                            // Written on purpose before the rerun: PrepareRerun must drop it, or
                            // the final answer would start with output of the abandoned run.
                            c.AppendBody("stale");
                            return;
                          }
                          trace.push_back("blocking step");
                        },
                        [&](Context&) { trace.push_back("handler"); }};
  Context c;
  c.Reset("GET", "/", {}, "body");
  c.Run(&chain);
  EXPECT_TRUE(c.OffloadRequested());
  EXPECT_EQ(trace, (std::vector<std::string>{"gate", "offload"}));

  c.PrepareRerun();
  EXPECT_FALSE(c.Written());
  // Values from the first run are gone as well, so the gate must set them again. The request body
  // is kept for the second run.
  EXPECT_FALSE(c.Value<int>("gate"));
  EXPECT_EQ(c.Body(), "body");
  c.SetOnPool(true);
  c.Run(&chain);
  EXPECT_FALSE(c.OffloadRequested());
  EXPECT_EQ(trace,
            (std::vector<std::string>{"gate", "offload", "gate", "blocking step", "handler"}));
}

// Hex digits count in either case, so %e4%B8%ad gives three bytes. A plus stays a plus, since it
// stands for a space only in form encoding. An escape that is cut short or not hex yields nullopt
// for the whole path.
TEST(DecodePathTest, DecodesPercentEscapes) {
  EXPECT_EQ(DecodePath("/a%2Fb%20c%e4%B8%ad"), "/a/b c\xe4\xb8\xad");
  EXPECT_EQ(DecodePath("/plain+path"), "/plain+path");
  EXPECT_EQ(DecodePath("/bad%2"), std::nullopt);
  EXPECT_EQ(DecodePath("/bad%zz"), std::nullopt);
  EXPECT_EQ(DecodePath("%"), std::nullopt);
}

}  // namespace
}  // namespace folio::frame
