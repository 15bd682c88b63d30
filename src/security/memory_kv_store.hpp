// The in-memory KVStore: one map under one reader/writer lock, whole-second expiry, and a
// background sweep that removes expired entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "security/clock.hpp"
#include "security/kv_store.hpp"

namespace folio::security {

class MemoryKVStore final : public KVStore {
 public:
  static constexpr std::chrono::seconds kSweepInterval{300};

  // Reads time from `clock`; starts the sweep, which first runs `sweep_interval` after
  // construction and then at that interval until the store is destroyed.
  explicit MemoryKVStore(UnixClock clock = UnixSecondsNow,
                         std::chrono::milliseconds sweep_interval = kSweepInterval);
  ~MemoryKVStore() override;

  MemoryKVStore(const MemoryKVStore&) = delete;
  MemoryKVStore& operator=(const MemoryKVStore&) = delete;

  Result<void> Set(const std::string& key, std::string value, std::chrono::seconds ttl) override;
  Result<std::optional<std::string>> Get(const std::string& key) override;
  Result<void> Delete(const std::string& key) override;
  Result<void> Clear() override;
  Result<std::int64_t> Increment(const std::string& key, std::chrono::seconds ttl) override;

  // Removes every expired entry now; what the background sweep runs each time.
  void Sweep();

  // Number of entries held, expired ones not yet swept included.
  std::size_t Size() const;

 private:
  struct StoreItem {
    std::string value;
    std::int64_t expiration = 0;  // Unix seconds; 0 never expires
  };

  static std::int64_t ExpirationFor(std::int64_t now, std::chrono::seconds ttl);
  static bool Expired(const StoreItem& item, std::int64_t now);

  UnixClock clock_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, StoreItem> data_;

  std::mutex sweep_mutex_;
  std::condition_variable_any sweep_wake_;
  // Last member: the sweep thread starts after everything it touches and is joined first.
  std::jthread sweeper_;
};

}  // namespace folio::security
