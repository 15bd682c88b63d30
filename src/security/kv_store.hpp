// The process-wide expiring key-value store for short-lived texts (verification codes, sign-in
// states). Callers see only this interface, so a shared store can replace the in-memory one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "frame/result.hpp"

namespace folio::security {

class KVStore {
 public:
  virtual ~KVStore() = default;

  // Stores `value` under `key`, replacing any entry there. A `ttl` above zero makes the entry
  // expire `ttl` after now; zero or below keeps it forever.
  virtual Result<void> Set(const std::string& key, std::string value, std::chrono::seconds ttl) = 0;

  // The value of a present, unexpired entry; nullopt for a missing or expired one.
  virtual Result<std::optional<std::string>> Get(const std::string& key) = 0;

  // Removes the entry under `key`, if any.
  virtual Result<void> Delete(const std::string& key) = 0;

  // Removes every entry.
  virtual Result<void> Clear() = 0;

  // Atomically adds 1 to the counter under `key` (created at 1 with `ttl` when absent or
  // expired; an existing counter keeps its expiry) and returns the new count. Fails when the
  // entry's value is not a decimal integer or would overflow.
  virtual Result<std::int64_t> Increment(const std::string& key, std::chrono::seconds ttl) = 0;

  // Whether the store answers, for readiness checks; a store in this process always does.
  virtual Result<void> Ping() { return Ok(); }
};

class KvStoreUtils {
 public:
  // The process's store, held by the current frame::ProcessState. The first call creates it (the
  // in-memory store with its sweep, unless Install came first); every later call returns the same
  // store, which lives as long as its owner.
  KVStore& GetInstance() const;

  // Makes `store` the process's store. Only possible before the first GetInstance (start-up
  // calls it before serving); fails once a store has been handed out.
  Result<void> Install(std::unique_ptr<KVStore> store) const;
};

inline constexpr KvStoreUtils KV{};

}  // namespace folio::security
