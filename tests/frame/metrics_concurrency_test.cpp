// The request metrics under many request threads at once, with scrapes running beside them:
// no update is lost and a scrape never reads a torn series.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frame/metrics.hpp"

namespace folio::metrics {
namespace {

TEST(MetricsConcurrencyTest, EveryObservationOfManyThreadsIsCounted) {
  Registry registry;
  RouteStats& stats = registry.Route("GET", "/api/v1/label/list");
  Counter& counter = registry.GetCounter("folio_x_total", "X.");
  constexpr int kThreads = 12;  // more than the shards, so that threads share one
  constexpr int kEach = 2000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) EXPECT_FALSE(registry.Render().empty());
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        registry.RequestBegan();
        stats.Observe(i % 2 == 0 ? 200 : 418, std::chrono::microseconds(t + 1));
        counter.Inc();
        registry.RequestEnded();
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();

  EXPECT_EQ(stats.Answers(200), kThreads * kEach / 2);
  EXPECT_EQ(stats.Answers(418), kThreads * kEach / 2);
  EXPECT_EQ(counter.Value(), static_cast<std::uint64_t>(kThreads * kEach));
  const std::string text = registry.Render();
  const std::string labels = R"({method="GET",route="/api/v1/label/list"})";
  EXPECT_NE(text.find("folio_http_request_duration_seconds_count" + labels + " " +
                      std::to_string(kThreads * kEach) + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nfolio_http_requests_in_flight 0\n"), std::string::npos);
}

}  // namespace
}  // namespace folio::metrics
