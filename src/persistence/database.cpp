/*
 * Runs SQL on pooled connections, singly or inside a transaction, and logs what passes through an
 * Executor. An Executor borrows one leased connection. Outside a transaction it logs and counts a
 * write as soon as the statement ends; inside one, hold_ keeps its log lines back until the
 * outcome is known. A PostgreSQL transaction has its own BEGIN and COMMIT, while SQLite callers
 * queue under group_mutex_ and one of them runs the whole queue. The writes_ counter moves after
 * the work has ended, so a reader that sees it move finds committed data in place.
 */
#include "persistence/database.hpp"

#include "frame/context.hpp"
#include "frame/log.hpp"
#include "frame/process_state.hpp"
#include "persistence/errors.hpp"

namespace folio::persistence {

// Numbers follow the order of appearance: "a = ? AND b = '?' AND c = ?" becomes "a = $1 AND b =
// '?' AND c = $2". A doubled quote inside a literal needs no special case, because the first one
// closes the literal and the second reopens it at once.
std::string RewritePlaceholders(Dialect dialect, std::string_view sql) {
  if (dialect == Dialect::kSqlite) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  char quote = 0;
  int n = 0;
  for (char c : sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
      out += c;
    } else if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

// The name a"b comes out as "a""b", so an inner quote cannot end the identifier early.
std::string QuoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Anything but a SELECT may write; telling a read from a write only has to err on the side of
// a write.
bool MayWrite(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t')) ++i;
  static constexpr std::string_view kSelect = "SELECT";
  if (sql.size() - i < kSelect.size()) return true;
  for (std::size_t k = 0; k < kSelect.size(); ++k) {
    // Clearing bit 0x20 folds ASCII lower case to upper ('s' 0x73 becomes 'S' 0x53), so "select"
    // matches too. A statement that opens with WITH or a parenthesis counts as a write.
    if ((sql[i + k] & ~0x20) != kSelect[k]) return true;
  }
  return false;
}

}  // namespace

Result<std::int64_t> Executor::Run(std::string_view sql, std::span<const Value> params,
                                   RowSink on_row, std::source_location where, Options options) {
  if (!MayWrite(sql)) return RunStatement(sql, params, on_row, where, options);
  // A write may wait for the file lock (SQLite) or the server (PostgreSQL).
  if (!hold_ && frame::MoveToPoolBeforeWaiting()) return frame::ErrMovedToPool();
  // Inside a transaction the write is only noted, before it runs, so a failed one is noted too.
  // Transaction or RunGroup then moves the counter once for the lot, after the transaction has
  // ended.
  if (hold_) {
    wrote_ = true;
    return RunStatement(sql, params, on_row, where, options);
  }
  // Counted once the statement has ended, when what it wrote is visible to other readers.
  auto rows = RunStatement(sql, params, on_row, where, options);
  db_.writes_.fetch_add(1, std::memory_order_acq_rel);
  return rows;
}

Result<std::int64_t> Executor::RunStatement(std::string_view sql, std::span<const Value> params,
                                            RowSink on_row, std::source_location where,
                                            Options options) {
  std::string rewritten;
  if (db_.dialect() == Dialect::kPostgres) {
    rewritten = RewritePlaceholders(Dialect::kPostgres, sql);
    // The view now points into rewritten, which therefore has to live until the last Log call
    // below.
    sql = rewritten;
  }
  const auto start = std::chrono::steady_clock::now();
  auto rows = conn_.Run(sql, params, on_row, options.reuse);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!rows) {
    Log(where, elapsed, std::nullopt, sql, &rows.error());
    return rows;
  }
  // The engine succeeded here, so the line keeps its row count of 0 and carries the not-found
  // error as well; a failed statement has no count at all.
  if (options.first_row && *rows == 0) {
    Log(where, elapsed, 0, sql, &RecordNotFound());
    return RecordNotFound();
  }
  Log(where, elapsed, *rows, sql, nullptr);
  return rows;
}

void Executor::Log(const std::source_location& where, std::chrono::nanoseconds elapsed,
                   std::optional<std::int64_t> rows, std::string_view sql, const Error* error) {
  if (!hold_) return db_.statement_log().Write(where, elapsed, rows, sql, error);
  // The SQL text and the error are copied because the caller's view and pointer may be gone by the
  // time the transaction ends.
  held_.push_back({where, elapsed, rows, std::string(sql),
                   error != nullptr ? std::optional<Error>(*error) : std::nullopt});
}

void Executor::ReleaseHeld(const Error* rolled_back) {
  for (const HeldLine& line : held_) {
    if (rolled_back == nullptr) {
      db_.statement_log().Write(line.where, line.elapsed, line.rows, line.sql,
                                line.error ? &*line.error : nullptr);
    } else {
      // A statement that failed by itself keeps its own error; the others get rolled_back.
      db_.statement_log().Write(line.where, line.elapsed, std::nullopt, line.sql,
                                line.error ? &*line.error : rolled_back);
    }
  }
  held_.clear();
  hold_ = false;
}

Dialect Executor::dialect() const { return db_.dialect(); }

Database::Database(Dialect dialect, ConnectionPool::Factory factory, std::size_t pool_size,
                   MapperSettings settings)
    : dialect_(dialect),
      pool_(std::move(factory), pool_size, kPoolWait),
      log_(settings.statement_log_fd, settings.statement_log_flush_every),
      now_(std::move(settings.now)) {
  gauges_.push_back(metrics::Default().AddGauge(
      "folio_db_pool_in_use", "Pooled database connections lent out now.", {},
      [this] { return static_cast<double>(pool_.in_use_count()); }));
  gauges_.push_back(metrics::Default().AddGauge(
      "folio_db_pool_open", "Database connections open now, lent out or idle.", {},
      [this] { return static_cast<double>(pool_.open_count()); }));
  gauges_.push_back(
      metrics::Default().AddGauge("folio_db_pool_max", "Most database connections the pool opens.",
                                  {}, [this] { return static_cast<double>(pool_.max_open()); }));
}

TimePoint Database::Now() const {
  const TimePoint t = now_ ? now_() : std::chrono::system_clock::now();
  if (dialect_ == Dialect::kPostgres) {
    // Rounding down here makes a stamped time equal to the one read back later: .1234567 s becomes
    // .123456 s.
    return std::chrono::floor<std::chrono::microseconds>(t);
  }
  return t;
}

Result<std::int64_t> Database::Run(std::string_view sql, std::span<const Value> params,
                                   RowSink on_row, std::source_location where,
                                   Executor::Options options) {
  auto lease = pool_.Acquire();
  if (!lease) return std::move(lease).error();
  // Declared after the lease, so the Executor, which only refers to the connection, is gone before
  // the connection returns to the pool.
  Executor ex(**lease, *this);
  return ex.Run(sql, params, on_row, where, options);
}

Result<void> Database::WithConnection(FunctionRef<Result<void>(Executor&)> body) {
  auto lease = pool_.Acquire();
  if (!lease) return std::move(lease).error();
  // hold_ stays false, so each statement in the body is logged and counted by itself and nothing
  // is undone when a later one fails.
  Executor ex(**lease, *this);
  return body(ex);
}

Result<void> Database::Transaction(FunctionRef<Result<void>(Executor&)> body) {
  // This comes before a connection is taken or the body is called, so returning here leaves no
  // work half done.
  if (frame::MoveToPoolBeforeWaiting()) return frame::ErrMovedToPool();
  if (dialect_ == Dialect::kSqlite) return GroupedTransaction(body);
  auto lease = pool_.Acquire();
  if (!lease) return std::move(lease).error();
  Connection& conn = **lease;
  if (auto begun = conn.Execute("BEGIN"); !begun) return begun;
  Executor ex(conn, *this);
  ex.hold_ = true;
  auto done = body(ex);
  if (done) {
    const auto start = std::chrono::steady_clock::now();
    // A failed COMMIT turns done into an error, which sends control through the same rollback and
    // log path as a failed body.
    done = conn.Execute("COMMIT");
    if (!done) {
      ex.Log(std::source_location::current(), std::chrono::steady_clock::now() - start,
             std::nullopt, "COMMIT", &done.error());
      log::Error("Transaction commit failed, its writes are rolled back: " + done.error().Text());
    }
  }
  if (!done && !conn.Broken()) {
    // The body's error is what the caller needs; a connection that cannot roll back is dropped.
    if (!conn.Execute("ROLLBACK")) conn.MarkBroken();
  }
  // Moves by one however many writes the body made, and also after a rollback; a body that only
  // read leaves it alone.
  if (ex.wrote_) writes_.fetch_add(1, std::memory_order_acq_rel);
  if (done) {
    ex.ReleaseHeld(nullptr);
  } else {
    const Error rolled_back("rolled back");
    ex.ReleaseHeld(&rolled_back);
  }
  return done;
}

// SQLite writes one transaction at a time and each commit waits for the disk. Callers queue;
// the first one in line runs every queued body in one transaction, each body inside its own
// savepoint (so a body that fails undoes only its own statements, as its own rollback would),
// and commits once. Every caller gets its answer only after that commit, so what a success
// promises is unchanged; a failed commit fails every body in it.
Result<void> Database::GroupedTransaction(FunctionRef<Result<void>(Executor&)> body) {
  // The queue holds a pointer to this stack object, so this call must not return before the entry
  // has been run and taken out of the queue.
  QueuedBody me{body, Ok(), false, nullptr};
  std::unique_lock lock(group_mutex_);
  group_queue_.push_back(&me);
  // Waking without done means that no group is running and this entry is still queued, so this
  // caller becomes the next runner. If B and C queue while A runs, whichever wakes first runs
  // both, and the other finds done set.
  group_turn_.wait(lock, [&] { return me.done || !group_running_; });
  if (me.done) return std::move(me.result);
  group_running_ = true;
  std::vector<QueuedBody*> group;
  // Leaves an empty queue for callers that arrive during the run; they form the next group.
  group.swap(group_queue_);
  // Bodies run without the mutex, so others can queue meanwhile and Finish can lock it again.
  lock.unlock();
  struct Finish {
    Database& db;
    std::vector<QueuedBody*>& group;
    // As a destructor this also runs when RunGroup throws, so waiters do not hang. Once the mutex
    // is released, another caller may return and destroy its entry, so the group's entries must
    // not be touched after that point.
    ~Finish() {
      {
        std::lock_guard done_lock(db.group_mutex_);
        for (QueuedBody* q : group) q->done = true;
        db.group_running_ = false;
      }
      db.group_turn_.notify_all();
    }
  } finish{*this, group};
  RunGroup(group);
  return std::move(me.result);
}

// Fills in the result of each entry but leaves done to GroupedTransaction. A failure before the
// first savepoint gives every entry the same error, and no body has run by then.
void Database::RunGroup(std::vector<QueuedBody*>& group) {
  auto fail_all = [&](const Error& err) {
    for (QueuedBody* q : group) q->result = err;
  };
  auto lease = pool_.Acquire();
  if (!lease) return fail_all(lease.error());
  Connection& conn = **lease;
  if (auto begun = conn.Execute("BEGIN IMMEDIATE"); !begun) return fail_all(begun.error());
  std::optional<Error> lost;  // the transaction itself ended under a body
  bool wrote = false;
  for (QueuedBody* q : group) {
    // Once the transaction is gone, the remaining bodies are not called: their statements would
    // run outside it.
    if (lost) {
      q->result = *lost;
      continue;
    }
    if (auto saved = conn.Execute("SAVEPOINT folio_body"); !saved) {
      lost = saved.error();
      q->result = *lost;
      continue;
    }
    // The Executor is kept in the entry because its held log lines must wait for the group's
    // commit, well after the body returns. Plain new is used since the constructor is private to
    // all but Database.
    q->executor.reset(new Executor(conn, *this));
    Executor& ex = *q->executor;
    ex.hold_ = true;
    q->result = q->body(ex);
    wrote = wrote || ex.wrote_;
    if (q->result) {
      if (auto released = conn.Execute("RELEASE folio_body"); !released) lost = released.error();
    } else if (!conn.Execute("ROLLBACK TO folio_body") || !conn.Execute("RELEASE folio_body")) {
      lost = Error("transaction ended by a failed statement");
    }
  }
  Result<void> outcome = Ok();
  if (lost) {
    outcome = *lost;
  } else {
    const auto start = std::chrono::steady_clock::now();
    outcome = conn.Execute("COMMIT");
    if (!outcome) {
      // With lost empty, every entry has an Executor, so the front one can take the COMMIT line;
      // it is held and written with the rest below.
      group.front()->executor->Log(std::source_location::current(),
                                   std::chrono::steady_clock::now() - start, std::nullopt, "COMMIT",
                                   &outcome.error());
      log::Error("Transaction commit failed, its writes are rolled back: " +
                 outcome.error().Text());
    }
  }
  if (!outcome && !conn.Broken()) {
    // If the transaction has already ended, SQLite rejects this ROLLBACK and the connection is
    // marked broken instead of being reused.
    if (!conn.Execute("ROLLBACK")) conn.MarkBroken();
  }
  if (wrote) writes_.fetch_add(1, std::memory_order_acq_rel);
  const Error rolled_back("rolled back");
  for (QueuedBody* q : group) {
    // Only bodies that had succeeded take on the group's error; one that failed earlier keeps its
    // own. This must precede ReleaseHeld, which chooses its log form from the final result.
    if (!outcome && q->result) q->result = outcome;
    if (q->executor) q->executor->ReleaseHeld(q->result ? nullptr : &rolled_back);
    // The entry outlives this function but the lease does not, so the Executor and its connection
    // reference are dropped here.
    q->executor.reset();
  }
}

Result<void> Database::Ping() {
  auto lease = pool_.Acquire();
  if (!lease) return std::move(lease).error();
  // Goes straight to the connection, bypassing Executor and so its logging and write counting.
  auto rows = (*lease)->Run(
      "SELECT 1", {}, [](const RowReader&) { return Ok(); }, true);
  if (!rows) return std::move(rows).error();
  return (*lease)->Writable();
}

Database* GetDB() { return frame::ProcessState::Current().Get<Database>(); }

void SetDB(std::unique_ptr<Database> db) { frame::ProcessState::Current().Set(std::move(db)); }

Result<Database*> RequireDB() {
  Database* db = GetDB();
  if (db == nullptr) return Error("database is not initialized");
  return db;
}

Result<void> Ping() {
  auto db = RequireDB();
  if (!db) return std::move(db).error();
  return (*db)->Ping();
}

bool RoundTripsBlock() {
  Database* db = GetDB();
  return db != nullptr && db->dialect() == Dialect::kPostgres;
}

}  // namespace folio::persistence
