// A connection to a SQLite file through the C API, with its prepared statements kept for reuse.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "persistence/connection.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace folio::persistence {

class SqliteConnection final : public Connection {
 public:
  static constexpr int kBusyTimeoutMs = 5000;

  // Opens `path` for reading and writing, creating the file when it is missing, and sets the
  // busy timeout. Fails with the engine's message. SQLite opens a file it may not write
  // read-only; such a connection is replaced once the file and its directory are writable
  // again, and one whose write was refused as read-only is dropped.
  static Result<std::unique_ptr<SqliteConnection>> Open(const std::string& path);

  ~SqliteConnection() override;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  Result<std::int64_t> Run(std::string_view sql, std::span<const Value> params, RowSink on_row,
                           bool reuse) override;
  Result<void> Execute(const char* sql) override;
  bool Broken() const override { return broken_; }
  void MarkBroken() override { broken_ = true; }
  bool StillAlive() override;
  Result<void> Writable() override;

 private:
  SqliteConnection(sqlite3* db, std::string path, bool read_only)
      : db_(db), path_(std::move(path)), read_only_(read_only) {}
  Error LastError(int rc);
  // The busy handler: another connection's lock is waited for in short steps, for at most
  // kBusyTimeoutMs from the first refusal.
  static int WaitForLock(void* self, int attempt);

  // Bounded: statement texts come from code, but an update's text depends on its columns.
  static constexpr std::size_t kMaxCached = 64;

  sqlite3* db_;
  const std::string path_;
  const bool read_only_;
  std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> cache_;
  bool broken_ = false;
  std::chrono::steady_clock::time_point busy_since_{};
};

}  // namespace folio::persistence
