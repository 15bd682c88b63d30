// The route table of /api/v1: every route with its method, path and gate.
#pragma once

#include "frame/env.hpp"
#include "frame/router.hpp"

namespace folio::app {

// Registers every route under /api/v1 on `router`. Builds the captcha gate, which reads the
// captcha settings now and admits the development pass-code in development mode.
void RegisterRoutes(frame::Router& router, frame::Mode mode);

}  // namespace folio::app
