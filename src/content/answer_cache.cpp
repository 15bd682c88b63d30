#include "content/answer_cache.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "persistence/database.hpp"

namespace folio::content {
namespace {

using persistence::Database;
using persistence::RowReader;
using persistence::Value;

// The earliest publication time after `now` of a live published post or page: the moment when
// answers computed now stop being true.
Result<TimePoint> NextPublication(Database& db, TimePoint now) {
  TimePoint next = TimePoint::max();
  const Value params[] = {Value(now), Value(now)};
  auto rows = db.Run(
      "SELECT (SELECT min(published_at) FROM posts WHERE deleted_at IS NULL AND status = "
      "'published' AND published_at > ?), (SELECT min(published_at) FROM pages WHERE deleted_at "
      "IS NULL AND status = 'published' AND published_at > ?)",
      params,
      [&](const RowReader& row) -> Result<void> {
        for (int col = 0; col < 2; ++col) {
          if (row.IsNull(col)) continue;
          auto t = row.Time(col);
          if (!t) return std::move(t).error();
          next = std::min(next, *t);
        }
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  return next;
}

struct AnswerCacheState {
  Database* db = nullptr;  // under the mutex
  std::atomic<std::uint64_t> epoch{1};
  // The database's epoch (its change watch) that `epoch` belongs to; 0 while none does.
  std::atomic<std::uint64_t> watched{0};
  std::atomic<TimePoint::rep> next_publication{TimePoint::max().time_since_epoch().count()};
  std::map<std::string, std::shared_ptr<const KeptAnswer>, std::less<>> entries;
  std::size_t bytes = 0;
};

std::mutex& CacheMutex() {
  static std::mutex mu;
  return mu;
}

AnswerCacheState& State() {
  static AnswerCacheState* state = new AnswerCacheState();
  return *state;
}

void EndEpoch(AnswerCacheState& s) {
  s.watched.store(0, std::memory_order_release);
  s.epoch.fetch_add(1, std::memory_order_acq_rel);
  s.entries.clear();
  s.bytes = 0;
}

// Whether the kept answers of `s` still hold for a reader that saw `mark` at `now`.
bool Holds(const AnswerCacheState& s, const persistence::ChangeMark& mark, TimePoint now) {
  return s.watched.load(std::memory_order_acquire) == mark.epoch &&
         now.time_since_epoch().count() < s.next_publication.load(std::memory_order_acquire);
}

}  // namespace

Result<CacheTicket> AnswerCache::Current(TimePoint now) {
  auto dbr = persistence::RequireDB();
  if (!dbr) return std::move(dbr).error();
  Database& db = **dbr;
  AnswerCacheState& s = State();
  auto mark = db.Changes().Current(now);
  if (!mark) {
    std::lock_guard lock(CacheMutex());
    EndEpoch(s);
    return std::move(mark).error();
  }
  if (Holds(s, *mark, now))
    return CacheTicket{s.epoch.load(std::memory_order_acquire), mark->writes};

  std::lock_guard lock(CacheMutex());
  if (Holds(s, *mark, now))
    return CacheTicket{s.epoch.load(std::memory_order_acquire), mark->writes};
  EndEpoch(s);
  s.db = &db;
  auto next = NextPublication(db, now);
  if (!next) return std::move(next).error();
  s.next_publication.store(next->time_since_epoch().count(), std::memory_order_release);
  s.watched.store(mark->epoch, std::memory_order_release);
  return CacheTicket{s.epoch.load(std::memory_order_acquire), mark->writes};
}

std::shared_ptr<const KeptAnswer> AnswerCache::Find(const CacheTicket& ticket,
                                                    std::string_view key) {
  std::lock_guard lock(CacheMutex());
  AnswerCacheState& s = State();
  if (ticket.epoch != s.epoch.load(std::memory_order_relaxed)) return nullptr;
  auto it = s.entries.find(key);
  return it == s.entries.end() ? nullptr : it->second;
}

void AnswerCache::Keep(const CacheTicket& ticket, std::string key, KeptAnswer answer) {
  std::lock_guard lock(CacheMutex());
  AnswerCacheState& s = State();
  if (ticket.epoch != s.epoch.load(std::memory_order_relaxed) || s.db == nullptr ||
      s.db->WriteGeneration() != ticket.writes) {
    return;
  }
  const std::size_t size = key.size() + answer.body.size() + answer.etag.size();
  if (size > kMaxBytes) return;
  if (s.bytes + size > kMaxBytes) {
    s.entries.clear();
    s.bytes = 0;
  }
  auto [it, added] =
      s.entries.try_emplace(std::move(key), std::make_shared<KeptAnswer>(std::move(answer)));
  if (added) s.bytes += size;
}

AnswerCache& ContentAnswers() {
  static AnswerCache cache;
  return cache;
}

}  // namespace folio::content
