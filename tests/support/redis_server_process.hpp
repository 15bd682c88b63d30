// A redis-server of a test's own, as a child process on a loopback port, so that a test can stop
// it and start it again on the same port. Nothing is saved to disk.
//
//   auto redis = RedisServerProcess::Start({.password = "pw"});
//   ... redis://:pw@127.0.0.1:<(*redis)->port()> ...
//   (*redis)->Stop();  ...  (*redis)->Restart();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/result.hpp"

namespace folio::test_support {

struct RedisServerOptions {
  std::string password = {};  // requirepass of the default user, or empty
  // Extra "name value" configuration lines, e.g. "user alice on >pw ~* +@all".
  std::vector<std::string> config = {};
  // TLS only (the port is then the TLS port), with this certificate and key.
  std::string tls_cert_file = {};
  std::string tls_key_file = {};
  std::string bind = "127.0.0.1";
};

class RedisServerProcess {
 public:
  // Starts on a free port and waits until it accepts connections.
  static Result<std::unique_ptr<RedisServerProcess>> Start(RedisServerOptions options);
  // Kills the server if it still runs and removes its directory.
  ~RedisServerProcess();
  RedisServerProcess(const RedisServerProcess&) = delete;
  RedisServerProcess& operator=(const RedisServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  // Kills the server (SIGKILL) and waits for it to end; its connections drop at once.
  void Stop();
  // Starts it again on the same port, empty.
  Result<void> Restart();

 private:
  RedisServerProcess(RedisServerOptions options, std::string dir, std::uint16_t port)
      : options_(std::move(options)), dir_(std::move(dir)), port_(port) {}
  Result<void> Launch();

  RedisServerOptions options_;
  std::string dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace folio::test_support
