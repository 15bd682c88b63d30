/*
 * Runs a real redis-server as a child process, with its configuration and log in a temporary
 * directory of its own. Start picks a port and launches the server; Launch writes the
 * configuration, spawns the child and polls the port until a connection succeeds. The port,
 * options and directory stay fixed for the object's life, which is what lets Restart bring an
 * empty server back at the same address. The child's process id is the shared state: it is -1
 * whenever there is no child to kill or reap.
 */
#include "support/redis_server_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace folio::test_support {
namespace {

Result<std::uint16_t> FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at zero, so bind() lets the kernel choose a free one, and getsockname() then
  // reads it back. The socket is closed before returning so that redis-server can bind the port
  // itself.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
  ::close(fd);
  if (!ok) return Error("cannot find a free port");
  return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

// A plain TCP connect is the probe: it shows that the server listens, without needing a password
// or TLS.
bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

Result<std::unique_ptr<RedisServerProcess>> RedisServerProcess::Start(RedisServerOptions options) {
  char pattern[] = "/tmp/folio-redis.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return Error("mkdtemp failed");
  auto port = FreePort();
  if (!port) return port.error();
  // From here on the object owns the directory and the child, so a failed launch cleans up both
  // through the destructor.
  std::unique_ptr<RedisServerProcess> server(
      new RedisServerProcess(std::move(options), pattern, *port));
  if (auto launched = server->Launch(); !launched) return launched.error();
  return server;
}

// Expects no running child, since pid_ is overwritten; Restart calls Stop first.
Result<void> RedisServerProcess::Launch() {
  // A configuration file keeps the password off the command line.
  const std::string config_path = dir_ + "/redis.conf";
  {
    // The inner block closes the stream, so the file is completely written before the server reads
    // it.
    std::ofstream config(config_path);
    const std::string port = std::to_string(port_);
    // With snapshots and the append-only file off, a restart finds no data to load. Staying in the
    // foreground keeps the spawned process the server itself, so pid_ is the right one to signal
    // and wait for.
    config << "bind " << options_.bind << "\n"
           << "save \"\"\nappendonly no\ndaemonize no\n"
           << "dir " << dir_ << "\nlogfile " << dir_ << "/redis.log\n";
    if (options_.tls_cert_file.empty()) {
      config << "port " << port << "\n";
    } else {
      // Port 0 turns the plain listener off, leaving TLS alone on the chosen port.
      config << "port 0\ntls-port " << port << "\ntls-cert-file " << options_.tls_cert_file
             << "\ntls-key-file " << options_.tls_key_file << "\ntls-auth-clients no\n";
    }
    if (!options_.password.empty()) config << "requirepass \"" << options_.password << "\"\n";
    for (const std::string& line : options_.config) config << line << "\n";
    if (!config) return Error("cannot write " + config_path);
  }
  std::string binary = "redis-server";
  std::vector<char*> argv = {binary.data(), const_cast<char*>(config_path.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "redis-server", nullptr, nullptr, argv.data(), environ) != 0) {
    return Error("cannot start redis-server");
  }
  // Stored before the wait, so that Stop can still kill a server that is running but does not
  // listen in time.
  pid_ = pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(port_)) {
    int status = 0;
    // With WNOHANG this returns 0 while the child runs. Once the child is reaped its id may be
    // reused, so it is forgotten before Stop could signal it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Error("redis-server ended at start; see " + dir_ + "/redis.log");
    }
    if (std::chrono::steady_clock::now() > deadline) return Error("redis-server did not listen");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Ok();
}

void RedisServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Result<void> RedisServerProcess::Restart() {
  Stop();
  return Launch();
}

RedisServerProcess::~RedisServerProcess() {
  // The server must be gone before its directory is removed, or it could still be writing there.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace folio::test_support
