// frame_test_server: the frame's server with test-only routes, run the way folio-server runs it,
// for black-box tests of signals and shutdown. GET /slow?ms=N answers after N milliseconds.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "frame/env.hpp"
#include "frame/http_server.hpp"
#include "frame/log.hpp"

int main() {
  using folio::frame::Env;
  const folio::frame::Mode mode = folio::frame::ModeFromEnv();
  folio::frame::ServerOptions options;
  options.mode = mode;
  std::string address = Env.Get("PORT", "0");
  // PORT is a bare number. The colon turns it into an address without a host: the default "0"
  // becomes ":0", which lets the system choose the port.
  address.insert(0, 1, ':');
  options.address = std::move(address);
  options.shutdown_wait = std::chrono::milliseconds(Env.GetAsInt("TEST_SHUTDOWN_WAIT_MS", 5000));
  options.blocking_threads = static_cast<std::size_t>(Env.GetAsInt("TEST_BLOCKING_THREADS", 0));
  folio::frame::Server h(std::move(options));

  folio::frame::RouteGroup root = h.Routes().Group("");
  root.GET("/fast", [](folio::frame::Context& c) { c.AppendBody("fast"); });
  root.GET("/slow", [](folio::frame::Context& c) {
    // Reads the number after a leading "ms=", so "ms=1000" gives 1000. Any other query is parsed
    // from its start, and text without a number gives 0.
    long ms = std::strtol(c.RawQuery().c_str() + (c.RawQuery().rfind("ms=", 0) == 0 ? 3 : 0),
                          nullptr, 10);
    // Must come before the sleep: the process tests wait for this line before they send a signal.
    folio::log::Info("slow request started");
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    c.AppendBody("slow done");
  });

  if (auto run = h.Run(); !run) {
    // In production mode a failed run is logged and still exits with 0; otherwise it exits with 2.
    if (mode == folio::frame::Mode::kProduction) {
      folio::log::Error("Server failed: " + run.error().Text());
      return 0;
    }
    std::fprintf(stderr, "fatal: %s\n", run.error().Text().c_str());
    // _Exit runs no destructors or exit handlers and need not flush streams, so this is done
    // first.
    std::fflush(stderr);
    std::_Exit(2);
  }
  return 0;
}
