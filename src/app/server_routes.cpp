/*
 * Fills one router with the four route sets that make up the server; only the API routes depend on
 * the mode.
 */
#include "app/server_routes.hpp"

#include "app/api_description.hpp"
#include "app/health.hpp"
#include "app/metrics_endpoint.hpp"
#include "app/routes.hpp"

namespace folio::app {

void RegisterServerRoutes(frame::Router& router, frame::Mode mode) {
  RegisterRoutes(router, mode);
  RegisterApiDescriptionRoute(router);
  RegisterHealthRoutes(router);
  RegisterMetricsRoute(router);
}

}  // namespace folio::app
