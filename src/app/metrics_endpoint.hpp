// GET /metrics, outside /api/v1: the Prometheus text format (0.0.4) of frame/metrics.hpp.
// Answered to a loopback client (127.0.0.0/8, ::1; the address behind TRUSTED_PROXIES), or to
// any client that sends `Authorization: Bearer <METRICS_TOKEN>` while that setting is set
// (compared in constant time); everyone else gets the 404 of a path without a route. With
// METRICS_ENABLE=false it is 404 for everyone.
#pragma once

#include <string_view>

#include "frame/router.hpp"

namespace folio::app {

void RegisterMetricsRoute(frame::Router& router);

// True for an address in 127.0.0.0/8 or ::1 (text as Context::PeerAddress writes it).
bool IsLoopback(std::string_view address);

}  // namespace folio::app
