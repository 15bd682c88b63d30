// The KVStore on Redis, shared by every instance that points at the same server: entries expire
// by Redis's own expiry (no sweep), counters are atomic on the server. Calls run on a small pool
// of connections with connect and command timeouts, so a dead Redis fails a call within the
// timeout instead of holding the request; a broken connection is dropped and the next call opens
// a fresh one. The store itself logs nothing and its error texts never hold the password.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "security/kv_store.hpp"
#include "security/redis_connection.hpp"
#include "security/redis_url.hpp"

namespace folio::security {

struct RedisStoreOptions {
  RedisEndpoint endpoint;
  // rediss://: trust the certificates in this file instead of the system's trust store.
  std::string ca_file;
  RedisTimeouts timeouts;
  // Connections open at once, idle or in use; a call that finds none free waits up to the
  // connect timeout.
  std::size_t max_connections = 16;
};

class RedisKVStore final : public KVStore {
 public:
  // Prepares the store (and its TLS context for rediss://); connects only when first used.
  static Result<std::unique_ptr<RedisKVStore>> Create(RedisStoreOptions options);

  Result<void> Set(const std::string& key, std::string value, std::chrono::seconds ttl) override;
  Result<std::optional<std::string>> Get(const std::string& key) override;
  Result<void> Delete(const std::string& key) override;
  // FLUSHDB: every key of the selected database, so give the store a database of its own.
  Result<void> Clear() override;
  Result<std::int64_t> Increment(const std::string& key, std::chrono::seconds ttl) override;
  // PING answered by PONG.
  Result<void> Ping() override;

  // Connections open now, idle or in use.
  std::size_t OpenConnections() const;

 private:
  explicit RedisKVStore(RedisStoreOptions options, std::shared_ptr<SSL_CTX> tls)
      : options_(std::move(options)), tls_(std::move(tls)) {}

  // Runs the commands on one pooled connection.
  Result<std::vector<RedisReply>> Run(std::span<const RedisCommand> commands);
  Result<RedisReply> Run(RedisCommand command);
  Result<std::unique_ptr<RedisConnection>> Acquire();
  void Release(std::unique_ptr<RedisConnection> connection);

  const RedisStoreOptions options_;
  const std::shared_ptr<SSL_CTX> tls_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<RedisConnection>> idle_;
  std::size_t open_ = 0;  // idle, in use, or being opened
};

}  // namespace folio::security
