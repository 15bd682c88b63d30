#include "persistence/sqlite_connection.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <thread>
#include <vector>

#include "persistence/errors.hpp"
#include "persistence/time_text.hpp"

namespace folio::persistence {
namespace {

class SqliteRow final : public RowReader {
 public:
  explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int ColumnCount() const override { return sqlite3_column_count(stmt_); }
  bool IsNull(int col) const override { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

  Result<std::int64_t> Int(int col) const override {
    if (sqlite3_column_type(stmt_, col) == SQLITE_TEXT) {
      const auto text = RawText(col);
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
      if (ec != std::errc() || end != text.data() + text.size()) {
        return Error("column " + std::to_string(col) + ": not an integer");
      }
      return v;
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, col));
  }

  Result<std::string_view> Text(int col) const override { return RawText(col); }

  Result<bool> Bool(int col) const override {
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_NULL:
        return false;
      case SQLITE_INTEGER:
        return sqlite3_column_int64(stmt_, col) != 0;
      case SQLITE_FLOAT:
        return sqlite3_column_double(stmt_, col) != 0.0;
      default: {
        const auto t = RawText(col);
        if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
          return true;
        }
        if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
          return false;
        }
        return Error("column " + std::to_string(col) + ": not a boolean");
      }
    }
  }

  Result<TimePoint> Time(int col) const override {
    switch (sqlite3_column_type(stmt_, col)) {
      case SQLITE_NULL:
        return TimePoint{};
      case SQLITE_INTEGER:  // Unix seconds
        return TimePoint{std::chrono::seconds{sqlite3_column_int64(stmt_, col)}};
      case SQLITE_FLOAT: {  // Julian day number
        const double unix_s = (sqlite3_column_double(stmt_, col) - 2440587.5) * 86400.0;
        return TimePoint{
            std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(unix_s))};
      }
      default:
        return ParseSqliteTime(RawText(col));
    }
  }

 private:
  std::string_view RawText(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    if (p == nullptr) return {};
    return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))};
  }

  sqlite3_stmt* stmt_;
};

// Resets a statement on every way out, and finalizes one that is not kept.
class StatementGuard {
 public:
  StatementGuard(sqlite3_stmt* stmt, bool keep) : stmt_(stmt), keep_(keep) {}
  ~StatementGuard() {
    if (keep_) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    } else {
      sqlite3_finalize(stmt_);
    }
  }
  StatementGuard(const StatementGuard&) = delete;
  StatementGuard& operator=(const StatementGuard&) = delete;

 private:
  sqlite3_stmt* stmt_;
  bool keep_;
};

// Also a refused write: the file was opened read-only, or a read-only moment left its mark; a
// fresh connection sees the file as it is now.
bool BreaksConnection(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ||
         primary == SQLITE_CANTOPEN || primary == SQLITE_READONLY;
}

// The file and the directory that holds its journal can be written by this process.
bool PathWritable(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return true;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  return ::access(dir.c_str(), W_OK) == 0 && (::access(path.c_str(), W_OK) == 0 || errno == ENOENT);
}

// Library-wide settings, which SQLite accepts only before it initializes itself: allocation
// statistics take a global mutex on every allocation and nothing here reads them.
void ConfigureLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
}

}  // namespace

Result<std::unique_ptr<SqliteConnection>> SqliteConnection::Open(const std::string& path) {
  // Connections are shared between threads (one at a time), which a library built without
  // thread support cannot do safely.
  if (sqlite3_threadsafe() == 0) return Error("SQLite is built without thread support");
  ConfigureLibrary();
  sqlite3* db = nullptr;
  // Each connection is used by one thread at a time, so SQLite's per-connection mutex is not
  // needed.
  const int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return MakeEngineError(std::move(text), EngineError{.sqlite_code = rc});
  }
  const bool read_only = sqlite3_db_readonly(db, "main") == 1;
  std::unique_ptr<SqliteConnection> conn(new SqliteConnection(db, path, read_only));
  sqlite3_busy_handler(db, &SqliteConnection::WaitForLock, conn.get());
  return conn;
}

bool SqliteConnection::StillAlive() { return !broken_ && !(read_only_ && PathWritable(path_)); }

Result<void> SqliteConnection::Writable() {
  if (read_only_ || !PathWritable(path_)) return Error("database is read-only");
  return Ok();
}

// SQLite's own busy timeout sleeps 1 ms, then longer and longer, up to 100 ms a time. A file
// lock is held only for a commit, a millisecond or two, so under a steady stream of writes a
// reader that sleeps that long keeps missing the gaps between commits and waits for seconds.
int SqliteConnection::WaitForLock(void* self, int attempt) {
  auto& conn = *static_cast<SqliteConnection*>(self);
  const auto now = std::chrono::steady_clock::now();
  if (attempt == 0) conn.busy_since_ = now;
  if (now - conn.busy_since_ >= std::chrono::milliseconds(kBusyTimeoutMs)) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(attempt < 10 ? 50 : 200));
  return 1;
}

SqliteConnection::~SqliteConnection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Error SqliteConnection::LastError(int rc) {
  const int code = sqlite3_extended_errcode(db_);
  if (BreaksConnection(rc) || BreaksConnection(code)) broken_ = true;
  return MakeEngineError(sqlite3_errmsg(db_), EngineError{.sqlite_code = code});
}

Result<std::int64_t> SqliteConnection::Run(std::string_view sql, std::span<const Value> params,
                                           RowSink on_row, bool reuse) {
  sqlite3_stmt* stmt = nullptr;
  auto cached = reuse ? cache_.find(sql) : cache_.end();
  if (cached != cache_.end()) {
    stmt = cached->second;
  } else {
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                      reuse ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return LastError(rc);
    }
    if (stmt == nullptr) return Error("empty statement");
    if (reuse) {
      if (cache_.size() >= kMaxCached) {
        for (auto& [text, old] : cache_) sqlite3_finalize(old);
        cache_.clear();
      }
      cache_.emplace(std::string(sql), stmt);
    }
  }
  StatementGuard guard(stmt, reuse);

  // Bound as SQLITE_STATIC, so their buffers must not move: reserved once, and only when needed.
  std::vector<std::string> time_texts;
  if (const auto times = std::count_if(
          params.begin(), params.end(),
          [](const Value& v) { return !v.is_null() && v.type() == ValueType::kTime; });
      times > 0) {
    time_texts.reserve(static_cast<std::size_t>(times));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int at = static_cast<int>(i) + 1;
    const Value& v = params[i];
    int rc = SQLITE_OK;
    if (v.is_null()) {
      rc = sqlite3_bind_null(stmt, at);
    } else {
      switch (v.type()) {
        case ValueType::kInt:
          rc = sqlite3_bind_int64(stmt, at, v.as_int());
          break;
        case ValueType::kText:
          rc = sqlite3_bind_text64(stmt, at, v.as_text().data(), v.as_text().size(), SQLITE_STATIC,
                                   SQLITE_UTF8);
          break;
        case ValueType::kBool:
          rc = sqlite3_bind_int(stmt, at, v.as_bool() ? 1 : 0);
          break;
        case ValueType::kTime: {
          const std::string& t = time_texts.emplace_back(FormatSqliteTime(v.as_time()));
          rc = sqlite3_bind_text64(stmt, at, t.data(), t.size(), SQLITE_STATIC, SQLITE_UTF8);
          break;
        }
      }
    }
    if (rc != SQLITE_OK) return LastError(rc);
  }

  const bool returns_rows = sqlite3_column_count(stmt) > 0;
  const sqlite3_int64 changes_before = sqlite3_total_changes64(db_);
  std::int64_t rows = 0;
  SqliteRow row(stmt);
  for (;;) {
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return LastError(rc);
    ++rows;
    if (auto r = on_row(row); !r) return std::move(r).error();
  }
  if (returns_rows) return rows;
  return static_cast<std::int64_t>(sqlite3_total_changes64(db_) - changes_before);
}

Result<void> SqliteConnection::Execute(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return LastError(rc);
  return Ok();
}

}  // namespace folio::persistence
