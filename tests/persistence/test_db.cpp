/*
 * Gives each persistence test its own empty database and removes it afterwards. Create either
 * makes a temporary directory with a file path for SQLite, or runs CREATE DATABASE under a
 * generated name on the server described by FOLIO_TEST_PG. Open then hands out handles built from
 * the stored path or config, and the destructor drops the PostgreSQL database.
 */
#include "test_db.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <sstream>

namespace folio::persistence::testing {

std::string EngineName(Engine engine) { return engine == Engine::kSqlite ? "Sqlite" : "Postgres"; }

DBConfig TestPostgresConfig(const std::string& dbname) {
  DBConfig c;
  c.Driver = "postgres";
  const char* env = std::getenv("FOLIO_TEST_PG");
  // This return comes before DBName is assigned, so callers detect a missing server by the empty
  // Host.
  if (env == nullptr || *env == '\0') return c;
  std::istringstream in(env);
  std::string pair;
  // Extraction splits at blanks, so a value cannot contain one; "host=db port=5433" gives two
  // pairs, and a word without '=' is skipped.
  while (in >> pair) {
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = pair.substr(0, eq);
    const std::string value = pair.substr(eq + 1);
    if (key == "host") c.Host = value;
    if (key == "port") c.Port = std::stoll(value);
    if (key == "user") c.User = value;
    if (key == "password") c.Password = value;
  }
  c.DBName = dbname;
  c.SSLMode = "disable";
  return c;
}

Result<void> AdminExec(const std::string& sql) {
  const DBConfig admin = TestPostgresConfig("postgres");
  if (admin.Host.empty()) return Error("FOLIO_TEST_PG is not set");
  PGconn* conn = PQconnectdb(PostgresConnInfo(admin).c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    std::string text = PQerrorMessage(conn);
    PQfinish(conn);
    return Error(text);
  }
  PGresult* res = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK || PQresultStatus(res) == PGRES_TUPLES_OK;
  std::string text = ok ? "" : PQresultErrorMessage(res);
  PQclear(res);
  PQfinish(conn);
  if (!ok) return Error(text);
  return Ok();
}

Result<std::unique_ptr<TestDatabase>> TestDatabase::Create(Engine engine) {
  std::unique_ptr<TestDatabase> t(new TestDatabase(engine));
  if (engine == Engine::kSqlite) {
    t->dir_ = std::make_unique<TempDir>();
    t->sqlite_path_ = t->dir_->path() + "/test.db";
    return t;
  }
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates parallel test programs and the counter separates databases within
  // one, as in folio_persist_812_0_4711. The name needs no SQL quoting because it holds only
  // lower-case letters, digits and underscores.
  const std::string name = "folio_persist_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
  t->pg_config_ = TestPostgresConfig(name);
  if (t->pg_config_.Host.empty()) return Error("FOLIO_TEST_PG is not set");
  if (auto r = AdminExec("CREATE DATABASE " + name); !r) return std::move(r).error();
  return t;
}

TestDatabase::~TestDatabase() {
  // FORCE ends sessions still connected to the database, which would otherwise make the DROP fail.
  if (engine_ == Engine::kPostgres && !pg_config_.DBName.empty()) {
    (void)AdminExec("DROP DATABASE IF EXISTS " + pg_config_.DBName + " WITH (FORCE)");
  }
}

Result<std::unique_ptr<Database>> TestDatabase::Open(const MapperSettings& settings) const {
  if (engine_ == Engine::kSqlite) return initSQLite(sqlite_path_, settings);
  return initPostgres(pg_config_, settings);
}

}  // namespace folio::persistence::testing
