// One connection to Redis: plain TCP, or TLS through OpenSSL with the server's certificate and
// host name verified. Commands are written in RESP by hiredis's formatter and replies read by its
// parser; the socket I/O is our own, so that every exchange has a deadline and TLS needs nothing
// from hiredis. A failed exchange leaves the connection broken: it is never used again.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "frame/result.hpp"
#include "security/redis_url.hpp"

struct redisReader;

namespace folio::security {

struct RedisReply {
  enum class Type { kString, kArray, kInteger, kNil, kStatus, kError };
  Type type = Type::kNil;
  std::string text;  // kString, kStatus, kError
  std::int64_t integer = 0;
  std::vector<RedisReply> elements;  // kArray
};

// A command and its arguments, each sent as a binary-safe bulk string.
using RedisCommand = std::vector<std::string>;

struct RedisTimeouts {
  // TCP connect, TLS handshake, AUTH and SELECT together.
  std::chrono::milliseconds connect{2000};
  // One exchange: the commands written and every reply read.
  std::chrono::milliseconds command{2000};
};

// A TLS client context that verifies the server against the certificates in `ca_file`, or, when
// it is empty, against the system's trust store (SSL_CERT_FILE and SSL_CERT_DIR apply).
Result<std::shared_ptr<SSL_CTX>> MakeRedisTlsContext(const std::string& ca_file);

class RedisConnection {
 public:
  // Largest reply (all replies of one exchange together) that is read; a larger one breaks the
  // connection instead of growing the buffer.
  static constexpr std::size_t kMaxReplyBytes = 1 << 20;
  // Largest array in a reply.
  static constexpr int kMaxArrayElements = 64;

  // Connects, runs the TLS handshake when `endpoint.tls` (with `tls`, which must then be set),
  // then AUTH and SELECT as the endpoint asks. Errors name host and port, never the password.
  static Result<std::unique_ptr<RedisConnection>> Open(const RedisEndpoint& endpoint,
                                                       std::shared_ptr<SSL_CTX> tls,
                                                       const RedisTimeouts& timeouts);
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Writes every command at once, then reads one reply per command, within the command
  // timeout. Error replies are replies; a failed exchange is an error and breaks the connection.
  Result<std::vector<RedisReply>> Pipeline(std::span<const RedisCommand> commands);
  Result<RedisReply> Command(const RedisCommand& command);

  bool Broken() const { return broken_; }
  // False when the idle connection is broken, was closed by the server, or holds bytes nobody
  // asked for; consumes what TLS sends on its own (session tickets) without waiting.
  bool LooksAlive();

 private:
  using Clock = std::chrono::steady_clock;

  RedisConnection(int fd, std::string peer, RedisTimeouts timeouts);

  Result<std::vector<RedisReply>> Exchange(std::span<const RedisCommand> commands,
                                           Clock::time_point deadline);
  Result<void> Handshake(const std::string& host, SSL_CTX* tls, Clock::time_point deadline);
  Result<void> Send(std::string_view bytes, Clock::time_point deadline);
  // Reads some plaintext into `buffer`; never returns zero bytes.
  Result<std::size_t> Receive(char* buffer, std::size_t size, Clock::time_point deadline);
  Result<void> SendRaw(std::string_view bytes, Clock::time_point deadline);
  Result<std::size_t> ReceiveRaw(char* buffer, std::size_t size, Clock::time_point deadline);
  Result<void> FlushTls(Clock::time_point deadline);
  Result<void> ReceiveTls(Clock::time_point deadline);
  Result<void> Wait(short events, Clock::time_point deadline);
  Error Fail(std::string_view what);

  int fd_;
  std::string peer_;  // "host:port", for error texts
  RedisTimeouts timeouts_;
  SSL* ssl_ = nullptr;
  BIO* network_in_ = nullptr;   // owned by ssl_: bytes from the socket for OpenSSL
  BIO* network_out_ = nullptr;  // owned by ssl_: bytes from OpenSSL for the socket
  redisReader* reader_ = nullptr;
  bool broken_ = false;
};

}  // namespace folio::security
