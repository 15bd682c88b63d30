/*
 * Turns each store operation into Redis commands and checks the type of the reply before using it.
 * Operations go through Run, which borrows a connection with Acquire, sends the commands in one
 * exchange and returns it with Release. mutex_ guards idle_ and open_; connecting and exchanging
 * commands happen outside it, so a slow server does not hold up other users of the pool. freed_
 * wakes callers waiting for a place.
 */
#include "security/redis_kv_store.hpp"

#include <utility>

#include "frame/metrics.hpp"

namespace folio::security {
namespace {

// Redis's text for an error reply, cut before any echo of the arguments (an unknown command
// repeats them, and they may hold a stored value).
std::string ReplyErrorText(const RedisReply& reply) {
  // Without the marker, find gives npos and the whole text is kept. "ERR unknown command 'X', with
  // args beginning with: ..." becomes "ERR unknown command 'X'".
  std::string text = reply.text.substr(0, reply.text.find(", with args"));
  if (text.size() > 200) text.resize(200);
  return text;
}

Error UnexpectedReply(std::string_view command, const RedisReply& reply) {
  if (reply.type == RedisReply::Type::kError) {
    return Error("redis: " + std::string(command) + ": " + ReplyErrorText(reply));
  }
  return Error("redis: " + std::string(command) + ": unexpected reply");
}

Result<void> ExpectStatus(std::string_view command, const RedisReply& reply,
                          std::string_view status) {
  if (reply.type == RedisReply::Type::kStatus && reply.text == status) return Ok();
  return UnexpectedReply(command, reply);
}

}  // namespace

Result<std::unique_ptr<RedisKVStore>> RedisKVStore::Create(RedisStoreOptions options) {
  // With a limit of 0, Acquire could never open a connection and each call would end in its
  // timeout.
  if (options.max_connections == 0) options.max_connections = 1;
  std::shared_ptr<SSL_CTX> tls;
  if (options.endpoint.tls) {
    auto context = MakeRedisTlsContext(options.ca_file);
    if (!context) return context.error();
    tls = std::move(*context);
  }
  return std::unique_ptr<RedisKVStore>(new RedisKVStore(std::move(options), std::move(tls)));
}

Result<std::unique_ptr<RedisConnection>> RedisKVStore::Acquire() {
  // Bounds the wait for a free place only; Open then starts a connect timeout of its own.
  const auto deadline = std::chrono::steady_clock::now() + options_.timeouts.connect;
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<RedisConnection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (connection->LooksAlive()) return connection;
      // Closed by the server (a restart, an idle timeout): replaced below.
      --open_;
      // The dead connection is closed outside the lock. Other threads may change idle_ and open_
      // meanwhile, so the loop looks at both again.
      lock.unlock();
      connection.reset();
      lock.lock();
    }
    if (open_ < options_.max_connections) break;
    // A connection may be released just as the wait expires; the extra checks let the loop take it
    // instead of failing.
    if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= options_.max_connections) {
      return Error("redis: every connection is busy");
    }
  }
  // Reserves the place before unlocking; otherwise two callers that both see 15 of 16 could open
  // one each and reach 17.
  ++open_;
  lock.unlock();
  auto opened = RedisConnection::Open(options_.endpoint, tls_, options_.timeouts);
  if (!opened) {
    lock.lock();
    --open_;
    lock.unlock();
    freed_.notify_one();
  }
  return opened;
}

// Must follow each successful Acquire, or the place stays taken. Both branches help a waiter: one
// leaves an idle connection, the other room for a new one.
void RedisKVStore::Release(std::unique_ptr<RedisConnection> connection) {
  {
    std::unique_lock lock(mutex_);
    if (!connection->Broken()) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
    }
  }
  freed_.notify_one();
}

std::size_t RedisKVStore::OpenConnections() const {
  std::unique_lock lock(mutex_);
  return open_;
}

Result<std::vector<RedisReply>> RedisKVStore::Run(std::span<const RedisCommand> commands) {
  static metrics::Counter& errors = metrics::Default().GetCounter(
      "folio_store_errors_total", "Store operations that failed, by store driver.",
      {{"driver", "redis"}});
  auto connection = Acquire();
  if (!connection) {
    errors.Inc();
    return connection.error();
  }
  auto replies = (*connection)->Pipeline(commands);
  Release(std::move(*connection));
  // An error reply from Redis is not counted here. Nothing is retried: a lost reply leaves open
  // whether an INCR ran, and a second one could count twice.
  if (!replies) errors.Inc();
  return replies;
}

Result<RedisReply> RedisKVStore::Run(RedisCommand command) {
  auto replies = Run(std::span<const RedisCommand>(&command, 1));
  if (!replies) return replies.error();
  return std::move(replies->front());
}

Result<void> RedisKVStore::Set(const std::string& key, std::string value,
                               std::chrono::seconds ttl) {
  RedisCommand command = {"SET", key, std::move(value)};
  // Redis rejects EX 0, so a zero or negative ttl sends a plain SET, which stores the key without
  // expiry and removes one it had.
  if (ttl > std::chrono::seconds::zero()) {
    command.insert(command.end(), {"EX", std::to_string(ttl.count())});
  }
  auto reply = Run(std::move(command));
  if (!reply) return reply.error();
  return ExpectStatus("SET", *reply, "OK");
}

Result<std::optional<std::string>> RedisKVStore::Get(const std::string& key) {
  auto reply = Run(RedisCommand{"GET", key});
  if (!reply) return reply.error();
  switch (reply->type) {
    case RedisReply::Type::kNil:
      return std::optional<std::string>();
    case RedisReply::Type::kString:
      return std::optional<std::string>(std::move(reply->text));
    default:
      return UnexpectedReply("GET", *reply);
  }
}

Result<void> RedisKVStore::Delete(const std::string& key) {
  auto reply = Run(RedisCommand{"DEL", key});
  if (!reply) return reply.error();
  if (reply->type != RedisReply::Type::kInteger) return UnexpectedReply("DEL", *reply);
  return Ok();
}

Result<void> RedisKVStore::Clear() {
  auto reply = Run(RedisCommand{"FLUSHDB"});
  if (!reply) return reply.error();
  return ExpectStatus("FLUSHDB", *reply, "OK");
}

Result<std::int64_t> RedisKVStore::Increment(const std::string& key, std::chrono::seconds ttl) {
  if (ttl <= std::chrono::seconds::zero()) {
    auto reply = Run(RedisCommand{"INCR", key});
    if (!reply) return reply.error();
    if (reply->type != RedisReply::Type::kInteger) return UnexpectedReply("INCR", *reply);
    return static_cast<std::int64_t>(reply->integer);
  }
  // One transaction: a new counter starts at 0 with its lifetime (NX leaves an existing one and
  // its expiry alone) and is then incremented, so no counter is ever left without an expiry.
  const RedisCommand commands[] = {
      {"MULTI"},
      {"SET", key, "0", "EX", std::to_string(ttl.count()), "NX"},
      {"INCR", key},
      {"EXEC"},
  };
  auto replies = Run(commands);
  if (!replies) return replies.error();
  const RedisReply& exec = replies->back();
  // EXEC yields the replies of SET and INCR. If a command was refused while queuing, EXEC itself
  // fails, and the loop reports the earlier, more telling error.
  if (exec.type != RedisReply::Type::kArray || exec.elements.size() != 2) {
    for (const RedisReply& reply : *replies) {
      if (reply.type == RedisReply::Type::kError) return UnexpectedReply("INCR", reply);
    }
    return UnexpectedReply("INCR", exec);
  }
  // elements[0] is OK for a new key and nil for an existing one; both are fine. With ttl 60, two
  // quick calls give 1 and 2, under the first call's expiry.
  const RedisReply& count = exec.elements[1];
  if (count.type != RedisReply::Type::kInteger) return UnexpectedReply("INCR", count);
  return static_cast<std::int64_t>(count.integer);
}

Result<void> RedisKVStore::Ping() {
  auto reply = Run(RedisCommand{"PING"});
  if (!reply) return reply.error();
  return ExpectStatus("PING", *reply, "PONG");
}

}  // namespace folio::security
