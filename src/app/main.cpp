// folio-server: start-up in its fixed order, then serving.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "accounts/folded_names.hpp"
#include "app/server_routes.hpp"
#include "app/store_setup.hpp"
#include "content/comment_schema.hpp"
#include "content/content_schema.hpp"
#include "frame/client_address.hpp"
#include "frame/dotenv.hpp"
#include "frame/env.hpp"
#include "frame/http_server.hpp"
#include "frame/log.hpp"
#include "frame/metrics.hpp"
#include "frame/process_state.hpp"
#include "oidc/oidc_config.hpp"
#include "persistence/database.hpp"
#include "persistence/init.hpp"

namespace {

// Ends the process with `status` once the logs are out. Request threads may still be inside a
// chain, so nothing they use is destroyed: the process state stays whole until the end.
[[noreturn]] void End(int status) {
  if (folio::persistence::Database* db = folio::persistence::GetDB()) {
    db->statement_log().Flush();
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

// Status 2 with the error's text on standard error.
[[noreturn]] void Fatal(const folio::Error& error) {
  std::fflush(stdout);
  std::fprintf(stderr, "fatal: %s\n", error.Text().c_str());
  End(2);
}

}  // namespace

int main() {
  using folio::frame::Env;
  // The owner of the database, the store and the hooks, for the whole life of the process.
  folio::frame::ProcessState state;
  folio::frame::LoadDotenv(".env");
  const folio::frame::Mode mode = folio::frame::ModeFromEnv();

  folio::frame::ServerOptions options;
  std::string address = Env.Get("PORT", "8888");
  address.insert(0, 1, ':');
  options.address = std::move(address);
  options.mode = mode;
  options.max_request_body_size = Env.GetAsInt("MAX_REQUEST_BODY_SIZE", 1048576000);
  options.access_log = Env.GetAsBool("ACCESS_LOG", false);
  options.max_header_bytes = static_cast<std::uint32_t>(
      std::clamp<std::int64_t>(Env.GetAsInt("MAX_HEADER_BYTES", 65536), 1024, 1 << 24));
  options.blocking_threads = static_cast<std::size_t>(
      std::clamp<std::int64_t>(Env.GetAsInt("BLOCKING_POOL_SIZE", 0), 0, 1024));
  options.blocking_queue = static_cast<std::size_t>(
      std::clamp<std::int64_t>(Env.GetAsInt("BLOCKING_QUEUE_SIZE", 1024), 0, 1 << 20));
  folio::metrics::Default().SetEnabled(Env.GetAsBool("METRICS_ENABLE", true));
  folio::metrics::Default().SetVersion(FOLIO_VERSION);
  folio::frame::Server h(std::move(options));

  folio::app::RegisterServerRoutes(h.Routes(), mode);

  // Provider records fill their endpoints from discovery on every write, whoever writes them.
  folio::oidc::InstallOidcConfigHook();
  if (auto database = folio::persistence::InitDatabase(); !database) Fatal(database.error());
  if (auto content = folio::content::MigrateContent(); !content) Fatal(content.error());
  if (auto comments = folio::content::MigrateComments(); !comments) Fatal(comments.error());
  if (auto store = folio::app::InstallStore(); !store) Fatal(store.error());
  if (auto proxies = folio::frame::LoadTrustedProxies(); !proxies) Fatal(proxies.error());
  // Accounts from an earlier version get the folded names that lookups and uniqueness use.
  if (auto folded = folio::accounts::BackfillFoldedNames(); !folded) Fatal(folded.error());

  // A serving failure ends development mode with status 2; in production it is logged and the
  // process ends normally, as it does after a signal.
  if (auto run = h.Run(); !run) {
    if (mode == folio::frame::Mode::kDevelopment) Fatal(run.error());
    folio::log::Error("Server failed: " + run.error().Text());
  }
  End(0);
}
