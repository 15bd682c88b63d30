// The database handle: one per process, opened at start-up and shared by every request thread
// through its connection pool. Every statement it runs is written to the statement log.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frame/metrics.hpp"
#include "frame/result.hpp"
#include "persistence/change_watch.hpp"
#include "persistence/connection.hpp"
#include "persistence/pool.hpp"
#include "persistence/statement_log.hpp"

namespace folio::persistence {

// Settings of the mapper layer: where the statement log goes and which clock stamps the rows.
struct MapperSettings {
  int statement_log_fd = STDOUT_FILENO;  // negative: no statement log
  std::function<TimePoint()> now;        // empty: the system clock
  // Zero: each statement-log line is written at once; otherwise lines leave together, this long
  // after the first of them at most.
  std::chrono::microseconds statement_log_flush_every{0};
};

class Database;

// One connection lent to a sequence of statements (a transaction or a migration step).
class Executor {
 public:
  struct Options {
    bool reuse = true;       // keep the prepared statement on this connection
    bool first_row = false;  // no row is RecordNotFound, logged as such
  };

  // Runs one statement written with "?" placeholders (rewritten to $n for PostgreSQL), logs it and
  // returns its row count (returned, or affected when it returns no rows).
  Result<std::int64_t> Run(std::string_view sql, std::span<const Value> params, RowSink on_row,
                           std::source_location where, Options options);
  Result<std::int64_t> Run(std::string_view sql, std::span<const Value> params, RowSink on_row,
                           std::source_location where) {
    return Run(sql, params, on_row, where, Options{});
  }

  Dialect dialect() const;

 private:
  friend class Database;
  // A statement-log line held back until its transaction ends.
  struct HeldLine {
    std::source_location where;
    std::chrono::nanoseconds elapsed;
    std::optional<std::int64_t> rows;
    std::string sql;
    std::optional<Error> error;
  };

  Executor(Connection& conn, const Database& db) : conn_(conn), db_(db) {}
  Result<std::int64_t> RunStatement(std::string_view sql, std::span<const Value> params,
                                    RowSink on_row, std::source_location where, Options options);
  void Log(const std::source_location& where, std::chrono::nanoseconds elapsed,
           std::optional<std::int64_t> rows, std::string_view sql, const Error* error);
  // Writes the held lines: as they were after a commit; otherwise without their row counts and
  // with `rolled_back` as their error, since none of those rows exists.
  void ReleaseHeld(const Error* rolled_back);

  Connection& conn_;
  const Database& db_;
  bool hold_ = false;   // inside a transaction: lines wait for its outcome
  bool wrote_ = false;  // a statement other than a SELECT ran inside the transaction
  std::vector<HeldLine> held_;
};

class Database {
 public:
  // SQLite: readers run side by side but writers take turns on one file lock, so more
  // connections than cores only add lock traffic. PostgreSQL: a fraction of the server's default
  // 100 connections, leaving room for other clients and a second instance.
  static constexpr std::size_t kSqlitePoolSize = 8;
  static constexpr std::size_t kPostgresPoolSize = 16;
  static constexpr std::chrono::seconds kPoolWait{10};

  Database(Dialect dialect, ConnectionPool::Factory factory, std::size_t pool_size,
           MapperSettings settings);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Dialect dialect() const { return dialect_; }

  // The current time at the precision that the engine keeps (PostgreSQL: microseconds).
  TimePoint Now() const;

  // One statement on a pooled connection.
  Result<std::int64_t> Run(std::string_view sql, std::span<const Value> params, RowSink on_row,
                           std::source_location where, Executor::Options options = {});

  // Runs `body` on one connection.
  Result<void> WithConnection(FunctionRef<Result<void>(Executor&)> body);

  // Runs `body` inside one transaction, committed when it succeeds and rolled back otherwise.
  // SQLite takes the write lock at the start (BEGIN IMMEDIATE), so two writers never deadlock;
  // bodies queued meanwhile share one transaction and one commit, each in its own savepoint, so
  // a body runs on the thread of whichever caller reached the lock first. A body must not open
  // a transaction of its own.
  Result<void> Transaction(FunctionRef<Result<void>(Executor&)> body);

  // A trivial statement to check that the database answers, and that it could take a write (a
  // SQLite file opened read-only, or no longer writable, fails); writes no statement-log line.
  Result<void> Ping();

  // A counter that moves after every statement other than a SELECT that this handle ran, and
  // after every transaction that ran one (once it has ended), so that a reader can tell that
  // nothing was written through this process since it last looked.
  std::uint64_t WriteGeneration() const { return writes_.load(std::memory_order_acquire); }

  // Whether anything was written since a reader last looked, by this process or another.
  ChangeWatch& Changes() { return changes_; }

  ConnectionPool& pool() { return pool_; }
  const StatementLog& statement_log() const { return log_; }

 private:
  friend class Executor;
  Dialect dialect_;
  ConnectionPool pool_;
  StatementLog log_;
  std::function<TimePoint()> now_;
  // A transaction waiting for its turn on SQLite, which lets one connection write at a time
  // and makes the others poll with sleeps; queueing writers here keeps it fair, and lets one
  // commit serve all of those queued.
  struct QueuedBody {
    FunctionRef<Result<void>(Executor&)> body;
    Result<void> result = Ok();
    bool done = false;  // set by the caller that ran it, under group_mutex_
    std::unique_ptr<Executor> executor;
  };
  Result<void> GroupedTransaction(FunctionRef<Result<void>(Executor&)> body);
  void RunGroup(std::vector<QueuedBody*>& group);

  std::mutex group_mutex_;
  std::condition_variable group_turn_;
  std::vector<QueuedBody*> group_queue_;
  bool group_running_ = false;
  mutable std::atomic<std::uint64_t> writes_{0};
  ChangeWatch changes_{*this};
  // Last, so that no scrape reads the pool while it is destroyed.
  std::vector<metrics::GaugeHandle> gauges_;
};

// "?" placeholders as the dialect writes them: unchanged for SQLite, $1, $2, ... for PostgreSQL.
// Question marks inside quotes are left alone.
std::string RewritePlaceholders(Dialect dialect, std::string_view sql);

// An identifier in double quotes, inner quotes doubled (both engines accept this form).
std::string QuoteIdent(std::string_view name);

// The process-wide handle, held by the current frame::ProcessState: empty until InitDatabase has
// opened a database. It is set on the start-up thread before any request is served and only read
// afterwards.
Database* GetDB();
// Replaces the handle (null empties it); for start-up and tests, never while statements run.
void SetDB(std::unique_ptr<Database> db);
// The handle, or an error when no database has been opened.
Result<Database*> RequireDB();

// `query(db)` on the process-wide handle: the one "is a database open?" check of every query,
// failing as RequireDB does when none is.
template <typename Query>
auto WithDB(Query&& query) -> decltype(query(std::declval<Database&>())) {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  return std::forward<Query>(query)(**db);
}

// Ping through the process-wide handle, for health checks.
Result<void> Ping();

// True when a statement waits on the network (PostgreSQL); SQLite runs in the process, and
// without a database nothing waits.
bool RoundTripsBlock();

}  // namespace folio::persistence
