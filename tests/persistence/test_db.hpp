// Real databases for the persistence tests: a SQLite file in a fresh directory, or a fresh
// database on the PostgreSQL server that scripts/test starts (FOLIO_TEST_PG).
#pragma once

#include <memory>
#include <string>

#include "persistence/database.hpp"
#include "persistence/init.hpp"
#include "support/engine.hpp"
#include "support/scratch.hpp"

namespace folio::persistence::testing {

using folio::testing::CapturedOutput;
using folio::testing::Engine;
using folio::testing::Redirect;
using folio::testing::TempDir;

std::string EngineName(Engine engine);

// The settings of FOLIO_TEST_PG ("host=... port=... user=... password=..."), with `dbname`.
// Empty Host when the variable is not set.
DBConfig TestPostgresConfig(const std::string& dbname);

// One empty database of an engine, dropped (PostgreSQL) or deleted (SQLite) at the end.
class TestDatabase {
 public:
  // Fails when the engine is PostgreSQL and FOLIO_TEST_PG is not set, or the server refuses.
  static Result<std::unique_ptr<TestDatabase>> Create(Engine engine);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Engine engine() const { return engine_; }
  // A new handle on this database, not migrated, logging to `settings.statement_log_fd`.
  Result<std::unique_ptr<Database>> Open(const MapperSettings& settings) const;
  const std::string& sqlite_path() const { return sqlite_path_; }
  const DBConfig& pg_config() const { return pg_config_; }

 private:
  TestDatabase(Engine engine) : engine_(engine) {}
  Engine engine_;
  std::unique_ptr<TempDir> dir_;
  std::string sqlite_path_;
  DBConfig pg_config_;
};

// Runs SQL on the shared server's "postgres" database (CREATE/DROP DATABASE and the like).
Result<void> AdminExec(const std::string& sql);

}  // namespace folio::persistence::testing
