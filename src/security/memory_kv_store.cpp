/*
 * Stores each value with an absolute expiry second, where 0 means none. Get and Increment test
 * expiry themselves, so the background sweep only frees memory and its timing does not change
 * their answers. Reads share `mutex_`, while whatever changes the map takes it exclusively.
 */
#include "security/memory_kv_store.hpp"

#include <charconv>
#include <limits>
#include <utility>

#include "frame/metrics.hpp"

namespace folio::security {

MemoryKVStore::MemoryKVStore(UnixClock clock, std::chrono::milliseconds sweep_interval)
    : clock_(std::move(clock)) {
  sweeper_ = std::jthread([this, sweep_interval](std::stop_token stop) {
    std::unique_lock lock(sweep_mutex_);
    while (!stop.stop_requested()) {
      // The predicate is always false, so only the timeout or a stop request ends the wait; a
      // spurious wake-up does not cause an early sweep. The stop request from the jthread's
      // destructor cuts the wait short.
      sweep_wake_.wait_for(lock, stop, sweep_interval, [] { return false; });
      if (stop.stop_requested()) break;
      Sweep();
    }
  });
}

MemoryKVStore::~MemoryKVStore() = default;

// At 1000 a `ttl` of 60 gives 1060: the entry is still visible at 1060 and gone at 1061. A sum
// past the 64-bit range saturates instead of wrapping to a negative time.
std::int64_t MemoryKVStore::ExpirationFor(std::int64_t now, std::chrono::seconds ttl) {
  if (ttl <= std::chrono::seconds::zero()) return 0;
  std::int64_t expiration = 0;
  if (__builtin_add_overflow(now, ttl.count(), &expiration)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return expiration;
}

bool MemoryKVStore::Expired(const StoreItem& item, std::int64_t now) {
  // Visible up to and including the second named by `expiration`.
  return item.expiration > 0 && item.expiration < now;
}

Result<void> MemoryKVStore::Set(const std::string& key, std::string value,
                                std::chrono::seconds ttl) {
  const std::int64_t expiration = ExpirationFor(clock_(), ttl);
  std::unique_lock lock(mutex_);
  data_.insert_or_assign(key, StoreItem{std::move(value), expiration});
  return Ok();
}

Result<std::optional<std::string>> MemoryKVStore::Get(const std::string& key) {
  const std::int64_t now = clock_();
  std::shared_lock lock(mutex_);
  auto it = data_.find(key);
  // An expired entry is left in the map, since erasing it would need the exclusive lock.
  if (it == data_.end() || Expired(it->second, now)) return std::optional<std::string>();
  return std::optional<std::string>(it->second.value);
}

Result<void> MemoryKVStore::Delete(const std::string& key) {
  std::unique_lock lock(mutex_);
  data_.erase(key);
  return Ok();
}

Result<void> MemoryKVStore::Clear() {
  std::unique_lock lock(mutex_);
  data_.clear();
  return Ok();
}

Result<std::int64_t> MemoryKVStore::Increment(const std::string& key, std::chrono::seconds ttl) {
  const std::int64_t now = clock_();
  const std::int64_t expiration = ExpirationFor(now, ttl);
  // Held from lookup to write, so two concurrent calls cannot both read the same count.
  std::unique_lock lock(mutex_);
  auto it = data_.find(key);
  if (it == data_.end() || Expired(it->second, now)) {
    data_.insert_or_assign(key, StoreItem{"1", expiration});
    return std::int64_t{1};
  }
  const std::string& text = it->second.value;
  std::int64_t count = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
  static metrics::Counter& errors = metrics::Default().GetCounter(
      "folio_store_errors_total", "Store operations that failed, by store driver.",
      {{"driver", "memory"}});
  // The whole text must be consumed: "12a" stops at the letter and is refused, as is an empty
  // value.
  if (ec != std::errc() || end != text.data() + text.size()) {
    errors.Inc();
    return Error("kv store: value is not an integer");
  }
  // Tested before the increment because signed overflow is undefined; the stored value stays
  // unchanged.
  if (count == std::numeric_limits<std::int64_t>::max()) {
    errors.Inc();
    return Error("kv store: counter would overflow");
  }
  ++count;
  it->second.value = std::to_string(count);
  return count;
}

void MemoryKVStore::Sweep() {
  std::unique_lock lock(mutex_);
  const std::int64_t now = clock_();
  std::erase_if(data_, [now](const auto& entry) { return Expired(entry.second, now); });
}

std::size_t MemoryKVStore::Size() const {
  std::shared_lock lock(mutex_);
  return data_.size();
}

}  // namespace folio::security
