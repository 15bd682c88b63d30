/*
 * Checks the metrics text that a Registry renders and the access line written per request. Routes,
 * counters and gauges are fed with known values, then the rendered text is searched for exact
 * lines. Where series should be shared, the addresses of the returned objects are compared. The
 * access-line test builds a Context by hand, with no server behind it.
 */
#include "frame/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "frame/context.hpp"
#include "frame/request_record.hpp"

namespace folio::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Matches whole lines only: with the line breaks on both sides, a count of 1 can't be found inside
// 12. The very first line of the text never matches, as no break comes before it.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// Buckets are cumulative and include their upper bound. The 500 µs request alone falls within
// 0.0005, those of 501 µs and 1 ms join it at 0.001, and the 7 s one shows only in +Inf, which
// gives 1, 3 and 4. The sum is 0.0005 + 0.000501 + 7 + 0.001 = 7.002001 seconds.
TEST(MetricsTest, ADurationOnABucketBoundCountsInThatBucket) {
  Registry registry;
  RouteStats& stats = registry.Route("GET", "/a/:id");
  stats.Observe(200, microseconds(500));        // exactly 0.0005
  stats.Observe(200, microseconds(501));        // just above
  stats.Observe(404, std::chrono::seconds(7));  // above every bound
  stats.Observe(999, milliseconds(1));          // an odd status lands at the top of the range
  const std::string text = registry.Render();
  const std::string labels = R"(method="GET",route="/a/:id")";
  EXPECT_TRUE(
      Has(text, "folio_http_request_duration_seconds_bucket{" + labels + R"(,le="0.0005"} 1)"))
      << text;
  EXPECT_TRUE(
      Has(text, "folio_http_request_duration_seconds_bucket{" + labels + R"(,le="0.001"} 3)"));
  EXPECT_TRUE(Has(text, "folio_http_request_duration_seconds_bucket{" + labels + R"(,le="5"} 3)"));
  EXPECT_TRUE(
      Has(text, "folio_http_request_duration_seconds_bucket{" + labels + R"(,le="+Inf"} 4)"));
  EXPECT_TRUE(Has(text, "folio_http_request_duration_seconds_count{" + labels + "} 4"));
  EXPECT_TRUE(Has(text, "folio_http_request_duration_seconds_sum{" + labels + "} 7.002001"));
  EXPECT_TRUE(Has(text, "folio_http_requests_total{" + labels + R"(,status="200"} 2)"));
  EXPECT_TRUE(Has(text, "folio_http_requests_total{" + labels + R"(,status="599"} 1)"));
  EXPECT_EQ(stats.Answers(404), 1u);
  // Routes that answered nothing stay out of the histogram.
  registry.Route("GET", "/quiet");
  EXPECT_EQ(registry.Render().find(R"(route="/quiet")"), std::string::npos);
}

// Method names come from clients, so unusual ones are pooled under "other"; otherwise each
// invented name would add a series. The comparison is case-sensitive, which puts "get" there too.
TEST(MetricsTest, UnmatchedRequestsShareOneStatisticPerUsualMethod) {
  Registry registry;
  EXPECT_EQ(&registry.Unmatched("GET"), &registry.Unmatched("GET"));
  EXPECT_EQ(registry.Unmatched("GET").route(), "unmatched");
  EXPECT_EQ(&registry.Unmatched("BREW"), &registry.Unmatched("PROPFIND"));
  EXPECT_EQ(registry.Unmatched("BREW").method(), "other");
  EXPECT_EQ(registry.Unmatched("get").method(), "other");
}

TEST(MetricsTest, CountersAndGaugesByNameAndLabels) {
  Registry registry;
  Counter& a = registry.GetCounter("folio_x_total", "X.", {{"kind", "a"}});
  EXPECT_EQ(&a, &registry.GetCounter("folio_x_total", "X.", {{"kind", "a"}}));
  a.Inc(3);
  // The label value holds quotes, a backslash and a line break. Each must be escaped in the
  // output, or the break would split the series line in two.
  registry.GetCounter("folio_x_total", "X.", {{"kind", "say \"hi\"\\\n"}}).Inc();
  {
    GaugeHandle one = registry.AddGauge("folio_g", "G.", {}, [] { return 2.5; });
    // Two gauges with the same name and labels are added up into one series, here 2.5 + 4.0 = 6.5.
    GaugeHandle two = registry.AddGauge("folio_g", "G.", {}, [] { return 4.0; });
    const std::string text = registry.Render();
    EXPECT_TRUE(Has(text, "# HELP folio_x_total X.\n# TYPE folio_x_total counter"));
    EXPECT_TRUE(Has(text, R"(folio_x_total{kind="a"} 3)"));
    EXPECT_TRUE(Has(text, R"(folio_x_total{kind="say \"hi\"\\\n"} 1)")) << text;
    EXPECT_TRUE(Has(text, "folio_g 6.5"));
    // Moving a handle away and back must leave exactly one owner of the registration, so that the
    // gauge is gone once the block ends.
    GaugeHandle moved = std::move(two);
    two = std::move(moved);
  }
  EXPECT_EQ(registry.Render().find("folio_g"), std::string::npos);
}

TEST(MetricsTest, AccessLineCarriesTheRouteNotThePathOrQuery) {
  Registry& registry = Default();
  frame::RouteInfo route{"PUT", "/api/v1/user/u/:id", &registry.Route("PUT", "/api/v1/user/u/:id")};
  frame::Context c;
  // The peer address is set before Reset and still appears in the line: it belongs to the
  // connection, not to one request.
  c.SetPeerAddress("192.0.2.7");
  c.Reset("PUT", "/api/v1/user/u/42?code=s3cr3t&state=xyz", {{"Cookie", "token=abc"}}, "{}");
  c.SetRoute(&route);
  c.SetValue("user_id", std::uint64_t{42});
  c.SetStatus(403);
  const auto now = std::chrono::system_clock::from_time_t(1753159505);
  const std::string line = frame::AccessLine(c, microseconds(1500), 321, now);
  // The comparison starts after the timestamp, whose text depends on the local time zone. Neither
  // the id 42 from the path nor the code in the query may show, yet user_id=42 does, because it
  // comes from the value set on the context.
  EXPECT_TRUE(
      line.ends_with(" level=info msg=request method=PUT route=\"/api/v1/user/u/:id\" status=403 "
                     "duration_ms=1.500 bytes=321 client=192.0.2.7 user_id=42\n"))
      << line;

  frame::Context unmatched;
  // With no route set, the 5000-letter method shrinks to "other" and the path is left out. A
  // missing peer address is written as a dash.
  unmatched.Reset(std::string(5000, 'X'), "/secret/path?token=t", {}, "");
  unmatched.SetStatus(404);
  const std::string other = frame::AccessLine(unmatched, microseconds(20), 0, now);
  EXPECT_TRUE(other.ends_with(
      " msg=request method=other route=unmatched status=404 duration_ms=0.020 bytes=0 client=-\n"))
      << other;
}

}  // namespace
}  // namespace folio::metrics
