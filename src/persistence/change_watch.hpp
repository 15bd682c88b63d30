// Whether the database may have changed since a reader last looked, for the caches that answer
// from memory. Every look-up yields an epoch, which moves when
//   - this process writes anything through the handle (its write generation moves),
//   - another process writes: on SQLite the file's change counter (and, for a file in WAL mode,
//     the size and time of its log) is read at every look-up, so the answer is exact; on
//     PostgreSQL the server's WAL position is read at most every CONTENT_CACHE_CHECK_MS
//     (default 1000, at most 10000; 0 reads it at every look-up), which bounds how stale another
//     instance's write can leave this one,
//   - the database cannot be asked (a failed look-up ends the epoch).
// Whatever was read after a look-up that gave epoch E may be kept under E: a later look-up
// gives E again only when nothing changed. Epochs are unique in the process, across handles.
//
// The look-up that finds nothing changed takes no lock: one pread of the file's header (a stat
// of the log only in WAL mode) and a few atomic loads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "frame/result.hpp"
#include "persistence/connection.hpp"

namespace folio::persistence {

class Database;

// What a look-up saw.
struct ChangeMark {
  std::uint64_t epoch = 0;
  // The handle's write generation, read before anything else was asked.
  std::uint64_t writes = 0;
};

class ChangeWatch {
 public:
  explicit ChangeWatch(Database& db) : db_(db) {}
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

  // The current epoch at `now` (the PostgreSQL check interval is measured with it); an error
  // when the database cannot be asked, the epoch then ended.
  Result<ChangeMark> Current(TimePoint now);

  static constexpr std::int64_t kDefaultCheckMs = 1000;
  static constexpr std::int64_t kMaxCheckMs = 10000;

 private:
  // The SQLite file's record of commits; both words zero for a database in memory.
  struct FileStamp {
    std::uint64_t header = 0;  // change counter, and whether the file is in WAL mode
    std::uint64_t log_size = 0;
    std::uint64_t log_time = 0;
    bool operator==(const FileStamp&) const = default;
  };

  Result<FileStamp> ReadFileStamp() const;
  // Under mutex_: opens the file (SQLite) and reads the setting, once.
  Result<void> Prime();
  // Under mutex_: what was seen (`writes`, `stamp`, checked at `checked_at`), under a new epoch
  // when `new_epoch`.
  void Publish(std::uint64_t writes, const FileStamp& stamp, std::int64_t checked_at,
               bool new_epoch);
  // The published view, read without the lock; false while it is being replaced.
  struct View {
    std::uint64_t epoch;
    std::uint64_t writes;
    FileStamp stamp;
    std::int64_t checked_at;
  };
  bool ReadView(View& view) const;
  Result<ChangeMark> Slow(std::uint64_t writes, const FileStamp* stamp, TimePoint now);

  Database& db_;
  std::mutex mutex_;
  bool primed_ = false;  // under mutex_
  std::atomic<bool> ready_{false};
  std::string path_;          // the SQLite file, empty in memory
  int fd_ = -1;               // open on path_ from Prime() on
  std::string wal_path_;      // path_ + "-wal"
  std::string server_stamp_;  // PostgreSQL: the WAL position last read, under mutex_
  std::atomic<std::int64_t> check_ns_{0};

  // The published view, a sequence lock: odd while Publish writes it.
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> epoch_{0};
  std::atomic<std::uint64_t> writes_{0};
  std::atomic<std::uint64_t> header_{0};
  std::atomic<std::uint64_t> log_size_{0};
  std::atomic<std::uint64_t> log_time_{0};
  std::atomic<std::int64_t> checked_at_{0};
};

}  // namespace folio::persistence
