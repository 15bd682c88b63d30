// The API description: docs/openapi.yaml (OpenAPI 3.1), compiled in as JSON at build time, served
// at GET /api/v1/openapi.json without a gate.
#pragma once

#include <string_view>

#include "frame/router.hpp"

namespace folio::app {

// The description as compact JSON.
std::string_view ApiDescriptionJson();

void RegisterApiDescriptionRoute(frame::Router& router);

}  // namespace folio::app
