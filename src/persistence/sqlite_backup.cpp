/*
 * Copies a database into a partial file beside the destination, checks the copy, and renames it
 * into place, so a failure before the rename leaves the destination as it was. BackupSqliteFile
 * sets the order: exclusive create, page copy, integrity check, sync of the data, rename, sync of
 * the directory. SqliteHandle owns the connections and PartialFile the unfinished copy, so an
 * early error return closes and removes what exists so far.
 */
#include "persistence/sqlite_backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

namespace folio::persistence {
namespace {

// The server's own busy timeout: a write it holds never outlasts this.
constexpr int kBusyTimeoutMs = 5000;
// Retries of a step that found the source locked, after the busy handler gave up.
constexpr int kLockedRetries = 40;
constexpr std::chrono::milliseconds kLockedPause{50};
// A failed check lists every damaged page; the first few say enough.
constexpr int kMaxCheckLines = 5;

struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

// SQLite leaves a null handle when it has no memory for one. The message is copied into the Error,
// so it outlives the connection.
Error EngineError(std::string_view what, sqlite3* db) {
  return Error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

Result<SqliteHandle> OpenFile(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // Owned before the result is checked, because a failed open usually still yields a handle that
  // must be closed.
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) return EngineError("cannot open " + path, raw);
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  return db;
}

// The whole source in one step, so the copy is one state of it: the step holds a read lock
// while it copies, and writers wait for it within their busy timeout.
Result<std::int64_t> CopyPages(sqlite3* source, sqlite3* copy) {
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", source, "main");
  // SQLite records a failed backup start on the destination connection, so the message is read
  // from `copy`.
  if (backup == nullptr) return EngineError("cannot start the backup", copy);
  int rc = SQLITE_OK;
  // At most 41 attempts, so the pauses add about 2 seconds (41 times 50 ms) to the busy handler's
  // own waits. A result other than busy or locked ends the loop at once.
  for (int attempt = 0; attempt <= kLockedRetries; ++attempt) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    std::this_thread::sleep_for(kLockedPause);
  }
  // Read before the finish call, which frees the backup object.
  const std::int64_t pages = sqlite3_backup_pagecount(backup);
  sqlite3_backup_finish(backup);
  // A source still locked after the last attempt also ends here, with the busy or locked code as
  // the reason.
  if (rc != SQLITE_DONE) {
    return Error(std::string("backup step failed: ") + sqlite3_errstr(rc));
  }
  return pages;
}

Result<void> CheckIntegrity(sqlite3* db) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) != SQLITE_OK) {
    return EngineError("integrity check", db);
  }
  std::string lines;
  int count = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW && count < kMaxCheckLines) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    if (count++ > 0) lines += "; ";
    lines += text ? text : "";
  }
  sqlite3_finalize(stmt);
  // SQLITE_ROW is accepted because the loop also stops at the line limit with rows left over.
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return EngineError("integrity check", db);
  if (lines != "ok") return Error("integrity check failed: " + lines);
  return Ok();
}

Result<void> SyncFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Error("cannot open " + path + ": " + std::strerror(errno));
  const int rc = ::fsync(fd);
  // Saved because close may overwrite errno before the message is built.
  const int saved = errno;
  ::close(fd);
  if (rc != 0) return Error("cannot sync " + path + ": " + std::strerror(saved));
  return Ok();
}

// Removes the partial copy (and a journal the engine may have left) unless released.
class PartialFile {
 public:
  // Takes over a file that already exists; an empty path means there is nothing left to remove.
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (path_.empty()) return;
    std::remove(path_.c_str());
    std::remove((path_ + "-journal").c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const std::string& path() const { return path_; }
  void Release() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

Result<BackupSummary> BackupSqliteFile(const std::string& source, const std::string& destination) {
  std::error_code ec;
  // With an error code passed in, a destination that does not exist yet compares as not
  // equivalent, so a first backup goes on.
  if (std::filesystem::equivalent(source, destination, ec)) {
    return Error("the backup file is the database itself");
  }
  auto from = OpenFile(source, SQLITE_OPEN_READONLY);
  if (!from) return std::move(from).error();

  // In the destination's directory, so the rename stays within one file system. Process 4242
  // writing b.db uses b.db.partial-4242.
  const std::string partial_path = destination + ".partial-" + std::to_string(::getpid());
  // Created here so that the mode is 0600 from the start, and exclusively, so that an existing
  // file is neither reused nor, as the guard comes later, removed.
  const int fd = ::open(partial_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error("cannot create " + partial_path + ": " + std::strerror(errno));
  ::close(fd);
  PartialFile partial(partial_path);

  BackupSummary summary;
  {
    auto copy = OpenFile(partial.path(), SQLITE_OPEN_READWRITE);
    if (!copy) return std::move(copy).error();
    auto pages = CopyPages(from->get(), copy->get());
    if (!pages) return std::move(pages).error();
    // The source is no longer needed, so it is closed before the check, which can be long on a
    // large file.
    from->reset();
    if (auto checked = CheckIntegrity(copy->get()); !checked) return std::move(checked).error();
    summary.pages = *pages;
  }
  // Measured after the copy's connection has closed. A size that cannot be read becomes -1 rather
  // than an error.
  summary.bytes = static_cast<std::int64_t>(std::filesystem::file_size(partial.path(), ec));
  // The data must reach the disk before the rename, or a crash could leave the destination name on
  // incomplete contents.
  if (auto synced = SyncFile(partial.path(), O_RDONLY); !synced) return std::move(synced).error();
  if (std::rename(partial.path().c_str(), destination.c_str()) != 0) {
    return Error("cannot rename " + partial.path() + " to " + destination + ": " +
                 std::strerror(errno));
  }
  // The partial name is gone after the rename, so there is nothing left to clean up.
  partial.Release();
  const std::filesystem::path parent = std::filesystem::path(destination).parent_path();
  // Makes the rename itself durable. A failure here is reported although the new copy already
  // stands at the destination.
  if (auto synced = SyncFile(parent.empty() ? "." : parent.string(), O_RDONLY | O_DIRECTORY);
      !synced) {
    return std::move(synced).error();
  }
  return summary;
}

}  // namespace folio::persistence
