// The HTTP/1.1 server: listening, connections, limits, the event loops and the blocking pool
// that run handler chains, and the two ways of running (development: serve on the calling
// thread; production: serve until a signal, then shut down gracefully). Boost.Beast stays inside
// http_server.cpp.
//
// Threads are fixed at start: one event loop per CPU, which reads, writes and runs the chains of
// routes that never block (RouteGroup::OnLoop()), and a blocking pool that runs every other
// chain whole, its answer handed back to the connection's loop. The hand-off is made once per
// request at dispatch, or at the blocking step itself through Context::Offload(), rather than by
// C++20 coroutines: the handlers, services and stores stay synchronous (a coroutine hand-off
// would change the signature of every layer down to the database), and a chain that does block
// costs one hand-off each way either way. Measured on two CPUs, a trivial chain answers at about
// a third of the rate on the pool that it does on the loop, and a SQLite read costs less than
// the hand-off, so routes that never block or only read SQLite stay on the loop. When every pool
// thread is busy and the queue is full the request is answered 503
// with Retry-After: 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "frame/env.hpp"
#include "frame/result.hpp"
#include "frame/router.hpp"

namespace folio::frame {

struct ServerOptions {
  // "host:port"; an empty host listens on every interface, IPv6 and IPv4 on one socket. Port 0
  // takes a free port (see Server::Port()).
  std::string address = ":8888";
  // How Run() serves.
  Mode mode = Mode::kProduction;
  // Largest request body in bytes, declared or chunked; 0 or below sets no limit.
  std::int64_t max_request_body_size = 1048576000;
  // Largest request line plus header block; more, or one field of 64 KiB or more, is answered
  // 431.
  std::uint32_t max_header_bytes = 64 * 1024;
  // A request must arrive whole within read_timeout of its first byte; a kept-alive connection
  // may wait idle_timeout for the next one; writing one answer may take write_timeout.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(180);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(180);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(180);
  std::chrono::seconds tcp_keep_alive = std::chrono::seconds(60);
  // How long Run() waits, after a signal, for requests in progress.
  std::chrono::milliseconds shutdown_wait = std::chrono::seconds(5);
  // Event loops, each on a thread of its own; 0 starts one per CPU that the process may use.
  std::size_t loops = 0;
  // Threads of the blocking pool; 0 is two per loop, at least four.
  std::size_t blocking_threads = 0;
  // Chains that may wait for a pool thread; one more is answered 503.
  std::size_t blocking_queue = 1024;
  // One log line for every answer (frame/request_record.hpp).
  bool access_log = false;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Stops at once: no new connection, no wait for requests in progress. A pool thread still
  // inside a chain finishes it on its own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Register every route before Start() or Run(); the table is only read afterwards.
  Router& Routes();

  // Binds, listens and serves on the pool in the background; returns at once. Fails with
  // "listen tcp <address>: <reason>" when the address is malformed or cannot be bound.
  Result<void> Start();
  // The bound port, after Start().
  std::uint16_t Port() const;
  // Stops accepting, closes idle connections, lets requests in progress finish (their
  // connections close after the answer) for at most `wait`, then stops. A request counts as in
  // progress from its first byte received, read by the server or still in the socket. True when
  // every request finished in time.
  bool Shutdown(std::chrono::milliseconds wait);

  // Development mode: logs "Running in development mode" and serves on the calling thread until
  // serving fails, returning that error; signals are left alone.
  // Production mode: logs "Running in production mode", serves in the background until SIGINT,
  // SIGTERM or SIGHUP (unless SIGHUP is ignored), then shuts down gracefully within
  // shutdown_wait and succeeds; a serving error closes the server and is returned. The caller
  // chooses what each outcome means for the process.
  // When the wait runs out with a chain still running, the process ends here (status 0): that
  // chain may still use process-wide state that returning would destroy.
  Result<void> Run();

  // Threads serving now: the event loops and the blocking pool.
  std::size_t ThreadCount() const;
  // Chains waiting for a thread of the blocking pool now.
  std::size_t WaitingChains() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace folio::frame
