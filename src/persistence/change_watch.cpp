/*
 * Gives caches an epoch to compare. Current() first tries the published view against the handle's
 * write count and, by dialect, the file's stamp or the age of the last server check. If that does
 * not settle it, Slow() takes the mutex, prepares the watch on first use, compares again and
 * publishes what it saw, under a new epoch if anything moved. A failure clears ready_, which makes
 * the next successful look-up start a new epoch.
 */
#include "persistence/change_watch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "frame/env.hpp"
#include "persistence/database.hpp"

namespace folio::persistence {
namespace {

// Shared by every watch, so that a cache filled under one handle never matches another's epoch.
std::atomic<std::uint64_t> next_epoch{1};

// The text is copied inside the callback because the row's view ends with the row. No row gives an
// empty string; of several, the last one stays.
Result<std::string> OneText(Database& db, std::string_view sql) {
  std::string text;
  auto rows = db.Run(
      sql, {},
      [&](const RowReader& row) -> Result<void> {
        auto v = row.Text(0);
        if (!v) return std::move(v).error();
        text = std::string(*v);
        return Ok();
      },
      std::source_location::current());
  if (!rows) return std::move(rows).error();
  return text;
}

std::int64_t Nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

ChangeWatch::~ChangeWatch() {
  if (fd_ >= 0) ::close(fd_);
}

Result<ChangeWatch::FileStamp> ChangeWatch::ReadFileStamp() const {
  if (path_.empty()) return FileStamp{};  // in memory: only this process writes
  // A failed open in Prime() is reported here, at the look-up itself.
  if (fd_ < 0) return Error("cannot open the database file to read its change counter");
  // Bytes 16..27 of the header: page size, the write and read versions (2 in WAL mode),
  // reserved space, payload fractions, and the change counter at 24.
  unsigned char header[12];
  if (::pread(fd_, header, sizeof header, 16) != static_cast<ssize_t>(sizeof header)) {
    return Error("cannot read the database file's change counter");
  }
  FileStamp stamp;
  // The counter is stored big-endian: bytes 0, 0, 1, 2 give 258. The buffer starts at file offset
  // 16, so offset 24 is header[8].
  stamp.header = (std::uint64_t{header[8]} << 24) | (std::uint64_t{header[9]} << 16) |
                 (std::uint64_t{header[10]} << 8) | std::uint64_t{header[11]};
  // In WAL mode commits go to the log and leave the counter alone.
  if (header[2] == 2 || header[3] == 2) {
    // The counter fills the low 32 bits, so bit 32 can mark WAL mode and bit 33 a log that exists;
    // a log that appears or disappears thus changes the stamp too.
    stamp.header |= std::uint64_t{1} << 32;
    struct stat wal {};
    if (::stat(wal_path_.c_str(), &wal) == 0) {
      stamp.header |= std::uint64_t{1} << 33;
      stamp.log_size = static_cast<std::uint64_t>(wal.st_size);
      stamp.log_time = static_cast<std::uint64_t>(wal.st_mtim.tv_sec) * 1000000000u +
                       static_cast<std::uint64_t>(wal.st_mtim.tv_nsec);
    }
  }
  return stamp;
}

Result<void> ChangeWatch::Prime() {
  // Slow() calls this on every pass. primed_ is set only at the end, so a failed path query is
  // tried again next time.
  if (primed_) return Ok();
  if (db_.dialect() == Dialect::kSqlite) {
    auto path = OneText(db_, "SELECT file FROM pragma_database_list WHERE name = 'main'");
    if (!path) return std::move(path).error();
    path_ = std::move(*path);
    if (!path_.empty()) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      wal_path_ = path_ + "-wal";
    }
  } else {
    // Values outside the range are pulled to its ends: -5 becomes 0 and 60000 becomes 10000. With
    // 0 no age is below the interval, so each look-up asks the server.
    const std::int64_t ms = std::clamp<std::int64_t>(
        frame::Env.GetAsInt("CONTENT_CACHE_CHECK_MS", kDefaultCheckMs), 0, kMaxCheckMs);
    check_ns_.store(ms * 1000000, std::memory_order_relaxed);
  }
  primed_ = true;
  return Ok();
}

void ChangeWatch::Publish(std::uint64_t writes, const FileStamp& stamp, std::int64_t checked_at,
                          bool new_epoch) {
  // The caller holds mutex_, so no other Publish can move seq_ between this load and the stores.
  const std::uint64_t seq = seq_.load(std::memory_order_relaxed);
  seq_.store(seq + 1, std::memory_order_relaxed);
  // Keeps the odd number ahead of the fields: a reader that picks up any new field also finds seq_
  // moved on its second read.
  std::atomic_thread_fence(std::memory_order_release);
  if (new_epoch) {
    // Numbers start at 1, so a default ChangeMark with epoch 0 matches no published epoch.
    epoch_.store(next_epoch.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
  }
  writes_.store(writes, std::memory_order_relaxed);
  header_.store(stamp.header, std::memory_order_relaxed);
  log_size_.store(stamp.log_size, std::memory_order_relaxed);
  log_time_.store(stamp.log_time, std::memory_order_relaxed);
  checked_at_.store(checked_at, std::memory_order_relaxed);
  // Even again, for example 4, 5, 6; the release order makes the fields visible to a reader that
  // sees this number.
  seq_.store(seq + 2, std::memory_order_release);
  ready_.store(true, std::memory_order_release);
}

bool ChangeWatch::ReadView(View& view) const {
  const std::uint64_t before = seq_.load(std::memory_order_acquire);
  if (before & 1) return false;
  view.epoch = epoch_.load(std::memory_order_relaxed);
  view.writes = writes_.load(std::memory_order_relaxed);
  view.stamp.header = header_.load(std::memory_order_relaxed);
  view.stamp.log_size = log_size_.load(std::memory_order_relaxed);
  view.stamp.log_time = log_time_.load(std::memory_order_relaxed);
  view.checked_at = checked_at_.load(std::memory_order_relaxed);
  // Keeps the field loads before the second read of seq_. If the number moved, the fields may mix
  // two views, and the caller goes to Slow() rather than retrying.
  std::atomic_thread_fence(std::memory_order_acquire);
  return seq_.load(std::memory_order_relaxed) == before;
}

Result<ChangeMark> ChangeWatch::Current(TimePoint now) {
  // Read before anything is asked, so that a write after this point moves the epoch again.
  const std::uint64_t writes = db_.WriteGeneration();
  if (!ready_.load(std::memory_order_acquire)) return Slow(writes, nullptr, now);
  View view;
  if (db_.dialect() == Dialect::kSqlite) {
    auto stamp = ReadFileStamp();
    if (!stamp) {
      // Taken so that ready_ is not cleared in the middle of another thread's pass through Slow().
      std::lock_guard lock(mutex_);
      ready_.store(false, std::memory_order_release);
      return std::move(stamp).error();
    }
    if (ReadView(view) && view.writes == writes && view.stamp == *stamp) {
      return ChangeMark{view.epoch, writes};
    }
    // The stamp just read is handed on, which spares Slow() a second read of the file.
    return Slow(writes, &*stamp, now);
  }
  const std::int64_t at = Nanos(now);
  // A clock that went backwards makes `at` smaller than checked_at; the view then counts as
  // expired instead of staying valid until the clock catches up.
  if (ReadView(view) && view.writes == writes && at >= view.checked_at &&
      at - view.checked_at < check_ns_.load(std::memory_order_relaxed)) {
    return ChangeMark{view.epoch, writes};
  }
  return Slow(writes, nullptr, now);
}

Result<ChangeMark> ChangeWatch::Slow(std::uint64_t writes, const FileStamp* stamp, TimePoint now) {
  std::lock_guard lock(mutex_);
  if (auto primed = Prime(); !primed) {
    ready_.store(false, std::memory_order_release);
    return std::move(primed).error();
  }
  const bool ready = ready_.load(std::memory_order_relaxed);
  const FileStamp seen{header_.load(std::memory_order_relaxed),
                       log_size_.load(std::memory_order_relaxed),
                       log_time_.load(std::memory_order_relaxed)};
  // Compared again under the lock, since another thread may have published while this one waited;
  // if its view already matches, its epoch is returned unchanged.
  bool changed = !ready || writes_.load(std::memory_order_relaxed) != writes;
  if (db_.dialect() == Dialect::kSqlite) {
    FileStamp read;
    if (stamp == nullptr) {
      auto fresh = ReadFileStamp();
      if (!fresh) {
        ready_.store(false, std::memory_order_release);
        return std::move(fresh).error();
      }
      read = *fresh;
    } else {
      read = *stamp;
    }
    // SQLite look-ups do not use checked_at, so 0 is stored.
    if (changed || read != seen) Publish(writes, read, 0, true);
    return ChangeMark{epoch_.load(std::memory_order_relaxed), writes};
  }
  const std::int64_t at = Nanos(now);
  std::int64_t checked_at = checked_at_.load(std::memory_order_relaxed);
  if (!ready || at < checked_at || at - checked_at >= check_ns_.load(std::memory_order_relaxed)) {
    auto position = OneText(db_, "SELECT CAST(pg_current_wal_lsn() AS text)");
    if (!position) {
      ready_.store(false, std::memory_order_release);
      return std::move(position).error();
    }
    if (*position != server_stamp_) changed = true;
    server_stamp_ = std::move(*position);
    checked_at = at;
    // Published even when the position is the same: the epoch then stays and only the check time
    // is renewed, which lets the lock-free path answer for another interval.
    Publish(writes, FileStamp{}, checked_at, changed);
  } else if (changed) {
    // This process wrote within the interval, so a new epoch is due without asking the server.
    // checked_at stays as it was; renewing it would let frequent local writes put off the check
    // for other processes' writes again and again.
    Publish(writes, FileStamp{}, checked_at, true);
  }
  return ChangeMark{epoch_.load(std::memory_order_relaxed), writes};
}

}  // namespace folio::persistence
