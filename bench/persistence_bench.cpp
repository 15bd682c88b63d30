// Lookups through the repo objects against the same prepared statements on the bare SQLite C
// API, on a file of 100,000 users and 100,000 sessions; one thread and eight.
//
// The mapper's side writes its statement log to /dev/null (one write per statement, as in
// production); the bare side reads the same columns into the same record, times included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "persistence/init.hpp"
#include "persistence/migrate.hpp"
#include "persistence/records.hpp"
#include "persistence/session_repo.hpp"
#include "persistence/time_text.hpp"
#include "persistence/user_repo.hpp"

namespace folio::persistence {
namespace {

// Measures what the repo objects add on top of SQLite by timing two lookups, a user by id and a
// session by key, once through the mapper and once on raw prepared statements. The benchmarks
// share one file that BenchFile builds on its first call, so whichever runs first pays for the
// setup, outside its timed loop. RandomRow picks the row, and SessionKey gives the same key text
// when filling and when looking up. Both sides must keep running the same SQL and reading the same
// columns, or the comparison means nothing.
constexpr int kRows = 100'000;

std::string SessionKey(int i) {
  char buf[80];
  // Zero-padded to 64 digits, so 42 becomes 62 zeros followed by 42; with the terminator that
  // takes 65 of the 80 bytes.
  std::snprintf(buf, sizeof buf, "%064d", i);
  return buf;
}

// Creates the file once per process, fills it through one bare transaction, and opens the handle.
const std::string& BenchFile() {
  // Initialization of a function-local static runs once even when eight threads arrive together;
  // the others wait here until the file is filled.
  static const std::string path = [] {
    const std::string dir = std::filesystem::temp_directory_path() / "folio-persistence-bench";
    // Rows left by an earlier run would add to the new ones, and ids would no longer run from 1 to
    // kRows.
    std::filesystem::remove_all(dir);
    const std::string file = dir + "/bench.db";
    MapperSettings settings;
    settings.statement_log_fd = ::open("/dev/null", O_WRONLY);
    auto db = initSQLite(file, settings);
    if (!db) std::abort();
    // migrate() takes no handle, so the new one has to be installed before it is called.
    SetDB(std::move(*db));
    if (!migrate()) std::abort();
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    // Without an explicit transaction each of the 200,000 inserts would commit on its own, which
    // would make the setup very slow.
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* user = nullptr;
    // No id is given: the lookups count on SQLite numbering the rows 1 to kRows in insertion
    // order.
    sqlite3_prepare_v2(raw,
                       "INSERT INTO users (created_at, updated_at, username, nickname, avatar_url, "
                       "email, gender, role, password) VALUES (?, ?, ?, ?, ?, ?, ?, 'user', ?)",
                       -1, &user, nullptr);
    sqlite3_stmt* session = nullptr;
    sqlite3_prepare_v2(
        raw, "INSERT INTO sessions (created_at, updated_at, session_key) VALUES (?, ?, ?)", -1,
        &session, nullptr);
    const std::string now = FormatSqliteTime(std::chrono::system_clock::now());
    for (int i = 1; i <= kRows; ++i) {
      const std::string name = "user" + std::to_string(i);
      const std::string email = name + "@example.com";
      const std::string avatar = "https://cdn.example.com/avatars/" + name + ".png";
      const std::string key = SessionKey(i);
      // SQLITE_TRANSIENT makes SQLite copy the text; the literals bound below live for the whole
      // program and need no copy.
      sqlite3_bind_text(user, 1, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(user, 2, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(user, 3, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(user, 4, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(user, 5, avatar.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(user, 6, email.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(user, 7, "x", -1, SQLITE_STATIC);
      sqlite3_bind_text(user, 8, "$2a$10$abcdefghijklmnopqrstuuN9mUeHfNO0IqKk4mnSSy/q0qKzpvE2", -1,
                        SQLITE_STATIC);
      sqlite3_step(user);
      // A stepped statement must be reset before it accepts the next row's bindings.
      sqlite3_reset(user);
      sqlite3_bind_text(session, 1, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(session, 2, now.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(session, 3, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(session);
      sqlite3_reset(session);
    }
    // sqlite3_close refuses to close a connection that still has open statements, so both are
    // finalized first.
    sqlite3_finalize(user);
    sqlite3_finalize(session);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
    return file;
  }();
  return path;
}

// The remainder is 0 to 99,999, so adding 1 gives exactly the ids and session keys that were
// inserted. Each thread has its own generator and needs no lock.
int RandomRow() {
  thread_local std::mt19937 rng(std::random_device{}());
  return static_cast<int>(rng() % kRows) + 1;
}

// The statements the repo objects run, word for word.
constexpr const char* kUserById =
    "SELECT \"id\",\"created_at\",\"updated_at\",\"deleted_at\",\"username\",\"nickname\","
    "\"avatar_url\",\"email\",\"gender\",\"role\",\"password\" FROM \"users\" WHERE id = ? AND "
    "\"users\".\"deleted_at\" IS NULL ORDER BY \"users\".\"id\" LIMIT 1";
// An aggregate without GROUP BY returns one row even when nothing matches, so a missing session
// shows as a count of 0, not as an absent row.
constexpr const char* kSessionCount =
    "SELECT count(*) FROM \"sessions\" WHERE session_key = ? AND \"sessions\".\"deleted_at\" IS "
    "NULL";

// One bare connection per thread with both statements prepared, opened like the pool's.
struct Bare {
  Bare() {
    // BenchFile() runs first and makes sure the tables exist before the statements are prepared.
    // NOMUTEX drops SQLite's own locking, which holds only while one thread uses the connection.
    sqlite3_open_v2(BenchFile().c_str(), &db,
                    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_prepare_v3(db, kUserById, -1, SQLITE_PREPARE_PERSISTENT, &user, nullptr);
    sqlite3_prepare_v3(db, kSessionCount, -1, SQLITE_PREPARE_PERSISTENT, &session, nullptr);
  }
  ~Bare() {
    sqlite3_finalize(user);
    sqlite3_finalize(session);
    sqlite3_close(db);
  }
  sqlite3* db = nullptr;
  sqlite3_stmt* user = nullptr;
  sqlite3_stmt* session = nullptr;
};

std::string Text(sqlite3_stmt* s, int col) {
  // The text is fetched before its length, so that the byte count refers to the UTF-8 form. SQL
  // NULL gives a null pointer and becomes an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(s, col));
}

TimePoint Time(sqlite3_stmt* s, int col) {
  auto t = ParseSqliteTime(Text(s, col));
  // Text that does not parse becomes the default time point, the clock's epoch, instead of an
  // error.
  return t ? *t : TimePoint{};
}

void BM_GetUserByID(benchmark::State& state) {
  BenchFile();
  for (auto _ : state) {
    auto u = repo::User.GetUserByID(static_cast<std::uint64_t>(RandomRow()));
    if (!u) state.SkipWithError(u.error().Text().c_str());
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
// Rates are taken from wall-clock time, so time that threads spend waiting for each other counts.
BENCHMARK(BM_GetUserByID)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareGetUserByID(benchmark::State& state) {
  // One connection per thread, opened before the timed loop starts.
  thread_local Bare bare;
  for (auto _ : state) {
    sqlite3_bind_int64(bare.user, 1, RandomRow());
    model::User u;
    if (sqlite3_step(bare.user) == SQLITE_ROW) {
      u.ID = static_cast<std::uint64_t>(sqlite3_column_int64(bare.user, 0));
      u.CreatedAt = Time(bare.user, 1);
      u.UpdatedAt = Time(bare.user, 2);
      // The type is checked before Time converts the column, because SQLite leaves it undefined
      // after a conversion.
      if (sqlite3_column_type(bare.user, 3) != SQLITE_NULL) u.DeletedAt = Time(bare.user, 3);
      u.Username = Text(bare.user, 4);
      u.Nickname = Text(bare.user, 5);
      u.AvatarUrl = Text(bare.user, 6);
      u.Email = Text(bare.user, 7);
      u.Gender = Text(bare.user, 8);
      u.Role = Text(bare.user, 9);
      u.Password = Text(bare.user, 10);
    } else {
      state.SkipWithError(sqlite3_errmsg(bare.db));
    }
    // Ends the read and makes the statement ready for the next id.
    sqlite3_reset(bare.user);
    benchmark::DoNotOptimize(u);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareGetUserByID)->Threads(1)->Threads(8)->UseRealTime();

void BM_IsSessionValid(benchmark::State& state) {
  BenchFile();
  for (auto _ : state) {
    auto v = repo::Session.IsSessionValid(SessionKey(RandomRow()));
    // A failed query and a session that is not live both stop the run, since each key drawn was
    // inserted.
    if (!v || !*v) state.SkipWithError("session not found");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsSessionValid)->Threads(1)->Threads(8)->UseRealTime();

void BM_BareIsSessionValid(benchmark::State& state) {
  thread_local Bare bare;
  for (auto _ : state) {
    const std::string key = SessionKey(RandomRow());
    // SQLITE_STATIC avoids a copy: key outlives the step below, and the next iteration binds a new
    // key before stepping again.
    sqlite3_bind_text(bare.session, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    bool valid = false;
    if (sqlite3_step(bare.session) == SQLITE_ROW) valid = sqlite3_column_int64(bare.session, 0) > 0;
    sqlite3_reset(bare.session);
    if (!valid) state.SkipWithError("session not found");
    benchmark::DoNotOptimize(valid);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareIsSessionValid)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace folio::persistence
