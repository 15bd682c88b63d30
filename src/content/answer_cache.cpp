#include "content/answer_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "frame/env.hpp"
#include "persistence/database.hpp"

namespace folio::content {
namespace {

using persistence::Database;
using persistence::Dialect;
using persistence::RowReader;
using persistence::Value;

constexpr std::int64_t kDefaultCheckMs = 1000;
constexpr std::int64_t kMaxCheckMs = 10000;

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

Result<std::string> OneText(Database& db, std::string_view sql) {
  std::string text;
  auto rows = db.Run(
      sql, {},
      [&](const RowReader& row) -> Result<void> {
        auto v = row.Text(0);
        if (!v) return std::move(v).error();
        text = std::move(*v);
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  return text;
}

// The SQLite file's own record of commits: the change counter in its header (moved by every
// writing transaction of any process in rollback-journal mode) and, for a file in WAL mode, the
// size and time of its log.
class SqliteFileStamp {
 public:
  SqliteFileStamp() = default;
  SqliteFileStamp(const SqliteFileStamp&) = delete;
  SqliteFileStamp& operator=(const SqliteFileStamp&) = delete;
  ~SqliteFileStamp() { Reset(); }

  // Forgets the file, for a handle on another database.
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    opened_ = false;
    path_.clear();
  }

  Result<std::string> Read(Database& db) {
    if (!opened_) {
      auto path = OneText(db, "SELECT file FROM pragma_database_list WHERE name = 'main'");
      if (!path) return std::move(path).error();
      path_ = std::move(*path);
      if (!path_.empty()) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      opened_ = true;
    }
    if (path_.empty()) return std::string();  // in memory: only this process writes
    if (fd_ < 0) return Error("cannot open the database file to read its change counter");
    char header[4];
    if (::pread(fd_, header, sizeof header, 24) != static_cast<ssize_t>(sizeof header)) {
      return Error("cannot read the database file's change counter");
    }
    std::string stamp(header, sizeof header);
    struct stat wal {};
    if (::stat((path_ + "-wal").c_str(), &wal) == 0) {
      stamp += std::to_string(wal.st_size) + ":" + std::to_string(wal.st_mtim.tv_sec) + "." +
               std::to_string(wal.st_mtim.tv_nsec);
    }
    return stamp;
  }

 private:
  bool opened_ = false;
  std::string path_;
  int fd_ = -1;
};

struct AnswerCacheState {
  Database* db = nullptr;
  bool primed = false;
  std::uint64_t epoch = 1;
  std::uint64_t seen_writes = 0;
  std::string stamp;
  TimePoint checked_at{};
  TimePoint next_publication = TimePoint::max();
  std::map<std::string, std::shared_ptr<const KeptAnswer>, std::less<>> entries;
  std::size_t bytes = 0;
  SqliteFileStamp sqlite_stamp;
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
  ++s.epoch;
  s.entries.clear();
  s.bytes = 0;
  s.primed = false;
}

}  // namespace

Result<CacheTicket> AnswerCache::Current(TimePoint now) {
  auto dbr = persistence::RequireDB();
  if (!dbr) return std::move(dbr).error();
  Database& db = **dbr;
  std::lock_guard lock(CacheMutex());
  AnswerCacheState& s = State();
  // Read before anything is asked, so that a write after this point ends the epoch again.
  const std::uint64_t writes = db.WriteGeneration();
  if (s.db != &db) {
    EndEpoch(s);
    s.db = &db;
    s.sqlite_stamp.Reset();
    s.stamp.clear();
    s.checked_at = TimePoint{};
  }
  if (writes != s.seen_writes || now >= s.next_publication) EndEpoch(s);

  bool ask_stamp = true;
  if (db.dialect() == Dialect::kPostgres) {
    const std::int64_t check_ms = std::clamp<std::int64_t>(
        frame::Env.GetAsInt("CONTENT_CACHE_CHECK_MS", kDefaultCheckMs), 0, kMaxCheckMs);
    ask_stamp = !s.primed || now < s.checked_at ||
                now - s.checked_at >= std::chrono::milliseconds(check_ms);
  }
  if (ask_stamp) {
    auto stamp = db.dialect() == Dialect::kPostgres
                     ? OneText(db, "SELECT CAST(pg_current_wal_lsn() AS text)")
                     : s.sqlite_stamp.Read(db);
    if (!stamp) {
      EndEpoch(s);
      return std::move(stamp).error();
    }
    if (*stamp != s.stamp) EndEpoch(s);
    s.stamp = std::move(*stamp);
    s.checked_at = now;
  }
  if (!s.primed) {
    auto next = NextPublication(db, now);
    if (!next) return std::move(next).error();
    s.next_publication = *next;
    s.seen_writes = writes;
    s.primed = true;
  }
  return CacheTicket{s.epoch, writes};
}

std::shared_ptr<const KeptAnswer> AnswerCache::Find(const CacheTicket& ticket,
                                                    std::string_view key) {
  std::lock_guard lock(CacheMutex());
  AnswerCacheState& s = State();
  if (ticket.epoch != s.epoch) return nullptr;
  auto it = s.entries.find(key);
  return it == s.entries.end() ? nullptr : it->second;
}

void AnswerCache::Keep(const CacheTicket& ticket, std::string key, KeptAnswer answer) {
  std::lock_guard lock(CacheMutex());
  AnswerCacheState& s = State();
  if (ticket.epoch != s.epoch || s.db == nullptr || s.db->WriteGeneration() != ticket.writes) {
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
