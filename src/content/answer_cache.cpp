#include "content/answer_cache.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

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
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
};

// The answers kept in one epoch. A shelf from an epoch that has ended answers nothing and is
// emptied by the first fill of the next one.
class Shelf {
 public:
  std::shared_ptr<const KeptAnswer> Find(std::uint64_t epoch, std::string_view key) {
    std::shared_lock lock(mutex_);
    if (epoch != epoch_) return nullptr;
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second;
  }

  // `still_current` is asked with the lock held, so that nothing is kept past a write.
  template <typename StillCurrent>
  void Keep(std::uint64_t epoch, std::string key, std::shared_ptr<const KeptAnswer> answer,
            StillCurrent&& still_current) {
    const std::size_t size = key.size() + answer->body.size() + answer->etag.size();
    if (size > AnswerCache::kMaxBytes) return;
    Entries dropped;  // freed after the lock is let go
    std::unique_lock lock(mutex_);
    if (epoch < epoch_ || !still_current()) return;
    if (epoch != epoch_ || bytes_ + size > AnswerCache::kMaxBytes) {
      dropped.swap(entries_);
      bytes_ = 0;
      epoch_ = epoch;
    }
    auto [it, added] = entries_.try_emplace(std::move(key), std::move(answer));
    if (added) bytes_ += size;
  }

 private:
  using Entries =
      std::unordered_map<std::string, std::shared_ptr<const KeptAnswer>, KeyHash, std::equal_to<>>;
  std::shared_mutex mutex_;
  std::uint64_t epoch_ = 0;
  Entries entries_;
  std::size_t bytes_ = 0;
};

Shelf& TheShelf() {
  static Shelf* shelf = new Shelf();
  return *shelf;
}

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
  return TheShelf().Find(ticket.epoch, key);
}

void AnswerCache::Keep(const CacheTicket& ticket, std::string key,
                       std::shared_ptr<const KeptAnswer> answer) {
  TheShelf().Keep(ticket.epoch, std::move(key), std::move(answer), [&] {
    persistence::Database* db = persistence::GetDB();
    return db != nullptr && db->WriteGeneration() == ticket.writes;
  });
}

AnswerCache& ContentAnswers() {
  static AnswerCache cache;
  return cache;
}

}  // namespace folio::content
