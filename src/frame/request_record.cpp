/*
 * Turns requests into metrics and access-log fields. RecordStart adds a request to the in-flight
 * count; RecordAnswer adds its status and duration to the route's statistics and takes it off
 * again, so the two must be called in pairs. WithFields builds the fields for both the real log
 * line and AccessLine, which keeps them alike. RecordRefusal touches only a counter by status.
 */
#include "frame/request_record.hpp"

#include <array>
#include <cstdio>
#include <optional>

#include "frame/client_address.hpp"
#include "frame/log.hpp"
#include "frame/metrics.hpp"

namespace folio::frame {
namespace {

// The auth gate keeps the signed-in user's id under this key.
constexpr char kUserIdKey[] = "user_id";

// A matched route's method; for the rest a known method or "other", so that an odd method
// cannot grow the label set or the log line.
std::string_view MethodLabel(const Context& c) {
  if (const RouteInfo* route = c.Route()) return route->method;
  return metrics::Default().Unmatched(c.Method()).method();
}

std::string_view RouteLabel(const Context& c) {
  if (const RouteInfo* route = c.Route()) return route->pattern;
  return "unmatched";
}

// Passes the fields to `write` instead of returning them, because they are views into strings
// local to this call; `write` must not keep them.
template <typename F>
std::string WithFields(const Context& c, std::chrono::nanoseconds duration, std::size_t bytes,
                       F&& write) {
  const std::string status = std::to_string(c.Status());
  char millis[32];
  // Milliseconds with three decimals: 1234567 ns is written as 1.235.
  std::snprintf(millis, sizeof millis, "%.3f",
                std::chrono::duration<double, std::milli>(duration).count());
  const std::string size = std::to_string(bytes);
  const std::string address = ClientAddress(c);
  const std::string_view client = address.empty() ? std::string_view("-") : address;
  const std::optional<std::uint64_t> user = c.Value<std::uint64_t>(kUserIdKey);
  const std::string user_text = user ? std::to_string(*user) : std::string();
  std::array<log::Field, 8> fields = {{{"method", MethodLabel(c)},
                                       {"route", RouteLabel(c)},
                                       {"status", status},
                                       {"duration_ms", millis},
                                       {"bytes", size},
                                       {"client", client},
                                       {"user_id", user_text}}};
  // user_id is placed last so that a request without a signed-in user can leave it out by a
  // shorter span.
  const std::size_t n = user ? 7 : 6;
  return write(std::span<const log::Field>(fields.data(), n));
}

// The static references mean the registry is locked only for the first refusal. That call makes
// all three series, so the other two show up as 0. A status other than 413 or 431 is counted under
// 400.
metrics::Counter& Refused(int status) {
  static metrics::Counter& bad = metrics::Default().GetCounter(
      "folio_http_refused_total", "Requests the server refused before routing, by status.",
      {{"status", "400"}});
  static metrics::Counter& too_large = metrics::Default().GetCounter(
      "folio_http_refused_total", "Requests the server refused before routing, by status.",
      {{"status", "413"}});
  static metrics::Counter& headers = metrics::Default().GetCounter(
      "folio_http_refused_total", "Requests the server refused before routing, by status.",
      {{"status", "431"}});
  return status == 413 ? too_large : status == 431 ? headers : bad;
}

}  // namespace

void RecordStart() {
  metrics::Registry& registry = metrics::Default();
  // RecordAnswer tests the switch again, so the in-flight count balances only if the switch stays
  // as it was in between.
  if (registry.Enabled()) registry.RequestBegan();
}

void RecordAnswer(const Context& c, std::chrono::nanoseconds duration, std::size_t bytes,
                  bool access_log) {
  metrics::Registry& registry = metrics::Default();
  if (registry.Enabled()) {
    const RouteInfo* route = c.Route();
    // A matched route without statistics of its own is counted with the unmatched requests of its
    // method.
    metrics::RouteStats& stats = route != nullptr && route->stats != nullptr
                                     ? *route->stats
                                     : registry.Unmatched(c.Method());
    stats.Observe(c.Status(), duration);
    registry.RequestEnded();
  }
  if (access_log) {
    WithFields(c, duration, bytes, [](std::span<const log::Field> fields) {
      log::Write(log::Level::kInfo, "request", fields);
      // WithFields has to return a string; here the line is already written and the result is
      // dropped.
      return std::string();
    });
  }
}

void RecordRefusal(int status) {
  if (metrics::Default().Enabled()) Refused(status).Inc();
}

std::string AccessLine(const Context& c, std::chrono::nanoseconds duration, std::size_t bytes,
                       std::chrono::system_clock::time_point now) {
  return WithFields(c, duration, bytes, [&](std::span<const log::Field> fields) {
    return log::FormatPlain(log::Level::kInfo, "request", fields, now);
  });
}

}  // namespace folio::frame
