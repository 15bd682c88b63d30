// Probes for process supervisors and load balancers, outside /api/v1 and without gates:
//   GET /healthz  200 {"status":"ok"} while the process serves
//   GET /readyz   200 {"status":"ok"} when the database answers a trivial statement and the
//                 store a PING; else 503 {"status":"unavailable","database":…,"store":…} with
//                 "ok" or "unavailable" for each
// The probes write no statement-log line and no log line.
#pragma once

#include "frame/router.hpp"

namespace folio::app {

void RegisterHealthRoutes(frame::Router& router);

}  // namespace folio::app
