// docs/openapi.yaml, as compiled into folio-server, against the server's route table: every route
// is described, and nothing is described that the server does not serve.
#include "app/api_description.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <string>

#include "app/server_routes.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace folio::app {
namespace {

// "/api/v1/user/u/:id" -> "/api/v1/user/u/{id}"
std::string Template(std::string_view pattern) {
  std::string out;
  while (!pattern.empty()) {
    // The search starts at 1 to step over the segment's own leading slash, so every pass consumes
    // at least one character and the loop ends. "/a/:x" splits into "/a" and "/:x"; on the last
    // segment find gives npos and substr takes the rest.
    const std::size_t slash = pattern.find('/', 1);
    std::string_view segment = pattern.substr(0, slash);
    pattern.remove_prefix(segment.size());
    if (segment.starts_with("/:")) {
      out.append("/{").append(segment.substr(2)).append("}");
    } else {
      out.append(segment);
    }
  }
  return out;
}

TEST(ApiDescriptionTest, DescribesEveryRouteAndNoOther) {
  frame::Router router;
  RegisterServerRoutes(router, frame::Mode::kProduction);
  std::set<std::string> served;
  for (const frame::RouteInfo* route : router.Table()) {
    // Both sets use the key form "GET /healthz", so a route's method has to be upper case to
    // match.
    served.insert(route->method + " " + Template(route->pattern));
  }

  // Malformed JSON or a missing "paths" throws here, which fails the test before any comparison.
  const boost::json::value doc = boost::json::parse(ApiDescriptionJson());
  std::set<std::string> described;
  for (const auto& [path, item] : doc.at("paths").as_object()) {
    // A path item may also hold keys that are not methods, such as "parameters"; probing for fixed
    // names passes over them.
    for (const char* method : {"get", "put", "post", "delete", "patch", "head", "options"}) {
      if (!item.as_object().contains(method)) continue;
      std::string upper = method;
      // Holds only for a to z, which the list above guarantees: 'g' becomes 'G'.
      for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
      described.insert(upper + " " + std::string(path));
    }
  }
  // One pass per direction, instead of comparing the sets whole, lets a failure name each route
  // that differs.
  for (const std::string& route : served) {
    EXPECT_TRUE(described.contains(route)) << "docs/openapi.yaml does not describe " << route;
  }
  for (const std::string& route : described) {
    EXPECT_TRUE(served.contains(route))
        << "docs/openapi.yaml describes " << route << ", which the server does not serve";
  }
  EXPECT_EQ(doc.at("openapi").as_string().subview().substr(0, 4), "3.1.");
}

TEST(ApiDescriptionTest, TheServerAnswersItAsJson) {
  auto server = testing::ServerProcess::Start({.binary = FOLIO_SERVER_BINARY});
  ASSERT_TRUE(server.ok()) << server.error().Text();
  auto port = (*server)->WaitListening();
  ASSERT_TRUE(port.ok()) << port.error().Text();
  auto r = testing::Fetch(*port, {.method = "GET", .target = "/api/v1/openapi.json"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Header("Content-Type"), "application/json; charset=utf-8");
  // Comparing parsed values keeps whitespace and key order from mattering.
  EXPECT_EQ(boost::json::parse(r->body), boost::json::parse(ApiDescriptionJson()));
  EXPECT_FALSE(r->Header("Set-Cookie"));
}

TEST(ApiDescriptionTest, PatternsBecomeTemplates) {
  EXPECT_EQ(Template("/api/v1/user/u/:id"), "/api/v1/user/u/{id}");
  EXPECT_EQ(Template("/api/v1/user/oidc/login/:name"), "/api/v1/user/oidc/login/{name}");
  // Covers a parameter in mid-path and one at the end, where no slash follows.
  EXPECT_EQ(Template("/a/:x/b/:y"), "/a/{x}/b/{y}");
  EXPECT_EQ(Template("/healthz"), "/healthz");
}

}  // namespace
}  // namespace folio::app
