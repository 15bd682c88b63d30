/*
 * Adds one route under /api/v1; its handler sends the text of ApiDescriptionJson() unchanged, with
 * status 200 and a JSON type.
 */
#include "app/api_description.hpp"

namespace folio::app {
namespace {

void ServeDescription(frame::Context& c) {
  c.SetStatus(200);
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  c.AppendBody(ApiDescriptionJson());
}

}  // namespace

void RegisterApiDescriptionRoute(frame::Router& router) {
  router.Group("/api/v1").GET("/openapi.json", ServeDescription);
}

}  // namespace folio::app
