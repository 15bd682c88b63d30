/*
 * Serves the rendered metrics to admitted callers. The switch is tested before admission, and both
 * refusals end in the same no-route answer, so a caller cannot tell them apart.
 */
#include "app/metrics_endpoint.hpp"

#include <string>

#include "frame/client_address.hpp"
#include "frame/env.hpp"
#include "frame/metrics.hpp"
#include "frame/secret_compare.hpp"

namespace folio::app {
namespace {

constexpr std::string_view kBearer = "Bearer ";

bool Admitted(const frame::Context& c) {
  // Behind a trusted proxy the proxy's own loopback address does not count.
  if (IsLoopback(frame::ClientAddress(c))) return true;
  const std::string token = frame::Env.Get("METRICS_TOKEN");
  // Without this test, an unset token would equal the empty rest of a header that is just "Bearer
  // ".
  if (token.empty()) return false;
  std::string_view header = c.Header("Authorization");
  // The match is exact: "bearer x" fails, and a second space would count as part of the token.
  if (!header.starts_with(kBearer)) return false;
  header.remove_prefix(kBearer.size());
  return frame::SecretsEqual(header, token);
}

void Metrics(frame::Context& c) {
  if (!metrics::Default().Enabled() || !Admitted(c)) {
    frame::AnswerNoRoute(c);
    return;
  }
  c.SetStatus(200);
  c.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  c.SetHeader("Cache-Control", "no-store");
  c.AppendBody(metrics::Default().Render());
}

}  // namespace

bool IsLoopback(std::string_view address) {
  return address == "::1" || address.starts_with("127.");
}

void RegisterMetricsRoute(frame::Router& router) { router.Group("").GET("/metrics", Metrics); }

}  // namespace folio::app
