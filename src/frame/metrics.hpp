// Process metrics for Prometheus. Request threads update counters and histograms with relaxed
// atomics (no lock on the request path); gauges are read when scraped; Render() writes the text
// exposition format 0.0.4.
//
//   static metrics::Counter& sent = metrics::Default().GetCounter("folio_mails_sent_total", "...");
//   sent.Inc();
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace folio::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

class Counter {
 public:
  void Inc(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// Request threads add to one of kShards copies of each hot counter, a cache line apart, so that
// threads on different cores do not write the same line; a scrape adds the copies up.
inline constexpr std::size_t kShards = 8;
// This thread's copy.
std::size_t ShardIndex();

// The answers of one route (method and pattern): a count by status and a duration histogram.
class RouteStats {
 public:
  // Upper bounds in seconds; the last bucket is +Inf.
  static constexpr std::array<double, 12> kBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                      0.05,   0.1,   0.25,   0.5,   1,    5};
  // Statuses counted per shard; the others (and codes outside 100..599, taken as 599) share one
  // unsharded table.
  static constexpr std::array<int, 27> kCommonStatuses = {
      200, 201, 204, 206, 301, 302, 303, 304, 307, 308, 400, 401, 403, 404,
      405, 409, 410, 413, 415, 422, 429, 431, 500, 501, 502, 503, 504};

  RouteStats(std::string method, std::string route)
      : method_(std::move(method)), route_(std::move(route)) {}
  RouteStats(const RouteStats&) = delete;
  RouteStats& operator=(const RouteStats&) = delete;

  void Observe(int status, std::chrono::nanoseconds duration);

  const std::string& method() const { return method_; }
  const std::string& route() const { return route_; }
  // Answers with `status` so far.
  std::uint64_t Answers(int status) const;

 private:
  friend class Registry;
  static constexpr int kFirstStatus = 100;
  static constexpr int kLastStatus = 599;

  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kCommonStatuses.size()> by_status{};
    std::array<std::atomic<std::uint64_t>, kBuckets.size() + 1> buckets{};
    std::atomic<std::uint64_t> sum_ns{0};
  };
  std::uint64_t Buckets(std::size_t i) const;

  std::string method_;
  std::string route_;
  std::array<Shard, kShards> shards_{};
  std::array<std::atomic<std::uint64_t>, kLastStatus - kFirstStatus + 1> rare_{};
};

// Removes its gauge from the registry when it ends.
class Registry;

class GaugeHandle {
 public:
  GaugeHandle() = default;
  GaugeHandle(GaugeHandle&& other) noexcept
      : registry_(std::exchange(other.registry_, nullptr)), id_(std::exchange(other.id_, 0)) {}
  GaugeHandle& operator=(GaugeHandle&& other) noexcept;
  ~GaugeHandle();

 private:
  friend class Registry;
  GaugeHandle(Registry* registry, std::uint64_t id) : registry_(registry), id_(id) {}
  Registry* registry_ = nullptr;
  std::uint64_t id_ = 0;
};

class Registry {
 public:
  Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The counter `name{labels}`, made on its first call and the same object afterwards. Takes a
  // lock: look a counter up once and keep the reference.
  Counter& GetCounter(std::string_view name, std::string_view help, const Labels& labels = {});
  // A value read at each scrape, until the handle ends. Gauges of one name and labels from several
  // owners (servers, databases) are added up.
  [[nodiscard]] GaugeHandle AddGauge(std::string_view name, std::string_view help, Labels labels,
                                     std::function<double()> read);
  // The statistics of a route, made at its registration (takes a lock).
  RouteStats& Route(std::string_view method, std::string_view pattern);
  // Unmatched requests share one per method, methods outside the usual few being "other", with
  // the route "unmatched". No lock.
  RouteStats& Unmatched(std::string_view method);

  // Requests being answered now: one more, one less (from any thread).
  void RequestBegan() { in_flight_[ShardIndex()].value.fetch_add(1, std::memory_order_relaxed); }
  void RequestEnded() { in_flight_[ShardIndex()].value.fetch_sub(1, std::memory_order_relaxed); }

  // Every series in the text exposition format, with the process's own (memory, CPU, files,
  // start time) and the build information.
  std::string Render() const;

  // Recording on or off (METRICS_ENABLE); when off, request paths skip every update.
  bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
  void SetEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  void SetVersion(std::string version);

 private:
  friend class GaugeHandle;
  struct Gauge {
    std::uint64_t id;
    std::string labels;  // rendered: {a="b"} or empty
    std::function<double()> read;
  };
  struct Family {
    std::string help;
    std::string type;
    std::map<std::string, std::unique_ptr<Counter>> counters;  // by rendered labels
    std::vector<Gauge> gauges;
  };
  Family& FamilyOf(std::string_view name, std::string_view help, std::string_view type);
  void RemoveGauge(std::uint64_t id);

  mutable std::mutex mu_;
  std::map<std::string, Family, std::less<>> families_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<RouteStats>> routes_;
  std::array<RouteStats*, 8> unmatched_{};  // the usual methods, then "other"
  std::uint64_t next_gauge_ = 1;
  std::string version_;
  struct alignas(64) PaddedCount {
    std::atomic<std::int64_t> value{0};
  };
  std::array<PaddedCount, kShards> in_flight_{};
  // Read by every request: a line of its own, never written while serving.
  alignas(64) std::atomic<bool> enabled_{true};
};

// The process's registry.
Registry& Default();

// A label value as the exposition format writes it: \, " and line feeds escaped.
std::string EscapeLabelValue(std::string_view value);

}  // namespace folio::metrics
