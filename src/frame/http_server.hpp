// The HTTP/1.1 server: listening, connections, limits, the thread pool that runs handler chains,
// and the two ways of running (development: serve on the calling thread; production: serve until
// a signal, then shut down gracefully). Boost.Beast stays inside http_server.cpp.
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
  // Largest request line plus header block; more is answered 431.
  std::uint32_t max_header_bytes = 1 << 20;
  // A request must arrive whole within read_timeout of its first byte; a kept-alive connection
  // may wait idle_timeout for the next one; writing one answer may take write_timeout.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(180);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(180);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(180);
  std::chrono::seconds tcp_keep_alive = std::chrono::seconds(60);
  // How long Run() waits, after a signal, for requests in progress.
  std::chrono::milliseconds shutdown_wait = std::chrono::seconds(5);
  // min_threads event loops (0: one per CPU that the process may use), each with a thread of
  // its own that both serves its sockets and runs their handler chains, which may block. When
  // every thread of a loop has been inside chains for a millisecond tick, a helper thread joins
  // that loop, so its sockets keep being served; helpers count towards max_threads and end
  // after thread_idle_timeout without work.
  std::size_t min_threads = 0;
  std::size_t max_threads = 1024;
  std::chrono::milliseconds thread_idle_timeout = std::chrono::seconds(10);
  // One log line for every answer (frame/request_record.hpp).
  bool access_log = false;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  // Stops at once: no new connection, no wait for requests in progress. Threads still inside a
  // chain finish it on their own.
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
  // connections close after the answer) for at most `wait`, then stops. True when every request
  // finished in time.
  bool Shutdown(std::chrono::milliseconds wait);

  // Development mode: logs "Running in development mode" and serves on the calling thread until
  // serving fails, returning that error; signals are left alone.
  // Production mode: logs "Running in production mode", serves in the background until SIGINT,
  // SIGTERM or SIGHUP (unless SIGHUP is ignored), then shuts down gracefully within
  // shutdown_wait and succeeds; a serving error closes the server and is returned. The caller
  // chooses what each outcome means for the process.
  Result<void> Run();

  // Threads in the pool now.
  std::size_t ThreadCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace folio::frame
