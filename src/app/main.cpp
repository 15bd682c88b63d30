// folio-server: start-up in its fixed order, then serving.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/health.hpp"
#include "app/metrics_endpoint.hpp"
#include "app/routes.hpp"
#include "app/store_setup.hpp"
#include "content/content_schema.hpp"
#include "frame/dotenv.hpp"
#include "frame/env.hpp"
#include "frame/http_server.hpp"
#include "frame/metrics.hpp"
#include "oidc/oidc_config.hpp"
#include "persistence/init.hpp"

namespace {

// Ends the process at once with status 2 and the error's text on standard error. Server
// threads may still be running, so no destructor runs.
[[noreturn]] void Fatal(const folio::Error& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "fatal: %s\n", error.Text().c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

int main() {
  using folio::frame::Env;
  folio::frame::LoadDotenv(".env");
  folio::frame::SetDevMode(Env.Get("MODE", "prod") == "dev");

  folio::frame::ServerOptions options;
  std::string address = Env.Get("PORT", "8888");
  address.insert(0, 1, ':');
  options.address = std::move(address);
  options.max_request_body_size = Env.GetAsInt("MAX_REQUEST_BODY_SIZE", 1048576000);
  options.access_log = Env.GetAsBool("ACCESS_LOG", false);
  folio::metrics::Default().SetEnabled(Env.GetAsBool("METRICS_ENABLE", true));
  folio::metrics::Default().SetVersion(FOLIO_VERSION);
  folio::frame::Server h(std::move(options));

  folio::app::RegisterRoutes(h.Routes());
  folio::app::RegisterHealthRoutes(h.Routes());
  folio::app::RegisterMetricsRoute(h.Routes());

  // Provider records fill their endpoints from discovery on every write, whoever writes them.
  folio::oidc::InstallOidcConfigHook();
  if (auto database = folio::persistence::InitDatabase(); !database) Fatal(database.error());
  if (auto content = folio::content::MigrateContent(); !content) Fatal(content.error());
  if (auto store = folio::app::InstallStore(); !store) Fatal(store.error());

  if (auto run = h.Run(); !run) Fatal(run.error());
  return 0;
}
