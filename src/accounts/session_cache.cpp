/*
 * Answers whether a session is live from an in-memory map, or from the session table when the
 * entry is absent or too old. IsLive looks under the lock, queries the database without it and
 * stores the answer through Put, while MarkEnded writes an end straight into the map. Steady time
 * measures the age of an answer; wall time serves only the last use kept in the row.
 */
#include "accounts/session_cache.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "frame/context.hpp"
#include "frame/env.hpp"
#include "frame/log.hpp"
#include "frame/process_state.hpp"
#include "persistence/errors.hpp"
#include "persistence/session_repo.hpp"

namespace folio::accounts {
namespace {

constexpr std::chrono::seconds kTouchInterval{60};

}  // namespace

std::chrono::milliseconds SessionStaleness() {
  const std::int64_t ms =
      frame::Env.GetAsInt(kSessionStalenessSetting, kMaxSessionStaleness.count());
  // A setting of 5000 becomes 1000 and -1 becomes 0. At 0 the age test in IsLive never passes for
  // a steady clock, so live entries are looked up again.
  return std::chrono::milliseconds(std::clamp<std::int64_t>(ms, 0, kMaxSessionStaleness.count()));
}

Result<bool> SessionCache::IsLive(std::string_view key, std::uint64_t user_id) {
  return IsLive(key, user_id, Clock::now(), std::chrono::system_clock::now());
}

Result<bool> SessionCache::IsLive(std::string_view key, std::uint64_t user_id,
                                  Clock::time_point now,
                                  std::chrono::system_clock::time_point wall_now) {
  const auto staleness = SessionStaleness();
  Clock::time_point touched_at{};
  bool known = false;
  {
    // Held for the lookup only, so a slow query blocks no other session. MarkEnded may run during
    // that query, which Put has to allow for.
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      const Entry& e = it->second;
      if (e.user_id != user_id) return false;
      if (!e.live) return false;
      if (now - e.checked_at < staleness) return true;
      touched_at = e.touched_at;
      known = true;
    }
  }

  auto session = persistence::repo::Session.GetLiveSession(key, user_id);
  if (!session) {
    if (!session.error().Is(persistence::RecordNotFound())) return std::move(session).error();
    Put(key, {.live = false, .user_id = user_id, .checked_at = now});
    return false;
  }
  // On a first look the row's own last use counts, so that a restart rewrites no fresh row.
  if (!known) {
    // Starts exactly one interval back, so a row without a last use is written now. A row used 20
    // s ago moves this to 20 s back, and the next write is due 40 s later.
    touched_at = now - kTouchInterval;
    if (session->LastUsedAt) {
      const auto age = wall_now - *session->LastUsedAt;
      if (age >= age.zero() && age < kTouchInterval) {
        touched_at = now - std::chrono::duration_cast<Clock::duration>(age);
      }
    }
  }
  if (now - touched_at >= kTouchInterval) {
    if (auto touched = persistence::repo::Session.TouchSession(key, wall_now); !touched) {
      // The request is answered again on the blocking pool, which records the use; nothing is
      // kept meanwhile.
      if (frame::MovingToPool()) return true;
      log::Error("Failed to record the use of a session: " + touched.error().Text());
    } else {
      touched_at = now;
    }
  }
  // After a failed touch touched_at keeps its old value, so the next database look tries the write
  // again.
  Put(key, {.live = true, .user_id = user_id, .checked_at = now, .touched_at = touched_at});
  return true;
}

void SessionCache::MarkEnded(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    it->second.live = false;
    return;
  }
  // Only a new key can grow the map, so the size is checked after the lookup has failed.
  if (entries_.size() >= capacity_) entries_.clear();
  entries_.emplace(std::string(key), Entry{.live = false});
}

void SessionCache::Put(std::string_view key, Entry entry) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) {
    // An end recorded meanwhile wins over an older live answer.
    if (!it->second.live && entry.live) return;
    it->second = entry;
    return;
  }
  if (entries_.size() >= capacity_) entries_.clear();
  entries_.emplace(std::string(key), entry);
}

SessionCache& Sessions() {
  return frame::ProcessState::Current().GetOrMake<SessionCache>(
      [] { return std::make_unique<SessionCache>(); });
}

}  // namespace folio::accounts
