// Every route folio-server serves: the API under /api/v1, its description, the health probes
// and the metrics. The route-table test compares this table with docs/openapi.yaml.
#pragma once

#include "frame/env.hpp"
#include "frame/router.hpp"

namespace folio::app {

void RegisterServerRoutes(frame::Router& router, frame::Mode mode);

}  // namespace folio::app
