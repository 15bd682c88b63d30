/*
 * Answers the liveness and readiness probes at the site's root. Liveness sends a fixed text, while
 * readiness asks the database and the store on each request. Both forbid caching, so a probe sees
 * the present state, and both abort the chain once the answer is written.
 */
#include "app/health.hpp"

#include <boost/json/object.hpp>
#include <string>

#include "frame/envelope.hpp"
#include "persistence/database.hpp"
#include "security/kv_store.hpp"

namespace folio::app {
namespace {

void AnswerJson(frame::Context& c, int status, const boost::json::object& body) {
  c.SetStatus(status);
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  c.SetHeader("Cache-Control", "no-store");
  c.AppendBody(frame::SerializeJson(body));
  c.Abort();
}

// Its answer never changes: written once.
void Healthz(frame::Context& c) {
  static const std::string body = frame::SerializeJson(boost::json::object{{"status", "ok"}});
  c.SetStatus(200);
  c.SetHeader("Content-Type", "application/json; charset=utf-8");
  c.SetHeader("Cache-Control", "no-store");
  c.AppendBody(body);
  c.Abort();
}

void Readyz(frame::Context& c) {
  // Both pings run before either result is tested, so a 503 can name each part: a failed database
  // beside a working store gives "unavailable" and "ok".
  const bool database = persistence::Ping().ok();
  const bool store = security::KV.GetInstance().Ping().ok();
  if (database && store) {
    AnswerJson(c, 200, {{"status", "ok"}});
    return;
  }
  AnswerJson(c, 503,
             {{"status", "unavailable"},
              {"database", database ? "ok" : "unavailable"},
              {"store", store ? "ok" : "unavailable"}});
}

}  // namespace

void RegisterHealthRoutes(frame::Router& router) {
  frame::RouteGroup root = router.Group("");
  // Only the fixed answer runs on the event loop; the pings may wait, so /readyz stays off it.
  root.OnLoop().GET("/healthz", Healthz);
  root.GET("/readyz", Readyz);
}

}  // namespace folio::app
