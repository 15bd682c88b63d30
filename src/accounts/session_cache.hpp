// What this process knows of the sessions named by stateful tokens, so that the gate asks the
// database about a session at most once per staleness bound instead of once per request. The
// database stays the truth that every instance shares: a live answer is trusted only for the
// bound, so a session ended on any instance is refused everywhere within it; an ended session
// never lives again, so that answer is kept. The last use of a session is written to its row
// at most once a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "frame/result.hpp"

namespace folio::accounts {

// The longest and default time a live answer is trusted, and the setting that shortens it
// (milliseconds, 0 to ask the database on every use).
inline constexpr std::chrono::milliseconds kMaxSessionStaleness{1000};
inline constexpr char kSessionStalenessSetting[] = "SESSION_CACHE_MS";

class SessionCache {
 public:
  using Clock = std::chrono::steady_clock;

  // `capacity` bounds the entries held; a full cache starts afresh.
  explicit SessionCache(std::size_t capacity = 65536) : capacity_(capacity) {}

  // Whether the session `key` of account `user_id` is live, judged at `now` (steady) and
  // `wall_now` (for the last-use time). An error when the database cannot be asked.
  Result<bool> IsLive(std::string_view key, std::uint64_t user_id, Clock::time_point now,
                      std::chrono::system_clock::time_point wall_now);
  Result<bool> IsLive(std::string_view key, std::uint64_t user_id);

  // Records that this process ended the session, so that it is refused here at once.
  void MarkEnded(std::string_view key);

 private:
  struct Entry {
    bool live = false;
    std::uint64_t user_id = 0;
    Clock::time_point checked_at{};
    Clock::time_point touched_at{};
  };

  // Looks keys up without copying them.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const {
      return std::hash<std::string_view>{}(key);
    }
  };

  void Put(std::string_view key, Entry entry);

  std::size_t capacity_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry, KeyHash, std::equal_to<>> entries_;
};

// The staleness bound in effect: the setting within 0 and kMaxSessionStaleness.
std::chrono::milliseconds SessionStaleness();

// The process's cache, held by the current frame::ProcessState.
SessionCache& Sessions();

}  // namespace folio::accounts
